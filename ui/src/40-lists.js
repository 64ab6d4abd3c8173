// ---- Sessions and ports -----------------------------------------------------------------------

function renderSessions(sessions) {
  show($("sessions-empty"), sessions.length === 0);
  show($("sessions-wrap"), sessions.length > 0);
  syncRows($("sessions-body"), sessions, (s) => s && s.id, buildSessionRow, (row, s) => {
    const cells = row.children;
    setText(cells[0].firstChild, s.kind === "single" ? "Editor" : "Project");
    setText(cells[0].lastChild, s.folder ? text(s.folder) : "Default workspace");
    setText(cells[1].firstChild, text(s.port));
    setText(cells[2], ago(s.startedAt));
    attr(cells[2], "title", local(s.startedAt));
    setText(cells[3], ago(s.lastActivityAt));
    attr(cells[3], "title", local(s.lastActivityAt));
    const off = s.idleStopAt === undefined || s.idleStopAt === null;
    setText(cells[4], until(s.idleStopAt));
    attr(cells[4], "title", off ? "Auto-suspend is off" : local(s.idleStopAt));
  });
}

function buildSessionRow(s) {
  const row = h("tr", {},
    h("td", {}, h("span", { class: "session-kind" }), h("code", { class: "mono session-folder" })),
    h("td", {}, h("code", { class: "mono" })),
    h("td", {}), h("td", {}), h("td", {}),
    h("td", {}, h("button", {
      type: "button",
      class: "small",
      "aria-label": "Stop session " + (s.folder ? text(s.folder) : text(s.id)),
      onclick: (e) => stopSession(e.currentTarget, row.item),
    }, "Stop")));
  return row;
}

async function stopSession(button, session) {
  await busy(button, "Stopping…", async () => {
    try {
      await invoke("api", { method: "POST", path: "/api/sessions/" + encodeURIComponent(text(session.id)) + "/stop" });
      setError("sessions-error", null);
    } catch (e) {
      setError("sessions-error", e);
    }
    await poll();
  });
}

// The port goes into request paths, so only a whole number in the port range is used at all.
function portNumber(port) {
  const n = typeof port === "string" && port.trim() !== "" ? Number(port) : port;
  return typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

function shortLink(url) {
  return url.replace(/^https?:\/\//, "").replace(/^(\d+)-[0-9A-Fa-f-]{36}\./, "$1-…");
}

function renderPorts(ports) {
  show($("ports-empty"), ports.length === 0);
  show($("ports-wrap"), ports.length > 0);
  syncRows($("ports-body"), ports, (p) => p && p.port, buildPortCard, (card, p) => {
    const [head, link, actions] = card.children;
    const [number, program, badge] = head.children;
    const [open, copy, tunnel, hide] = actions.children;
    const url = typeof p.previewUrl === "string" && p.previewUrl !== "" ? p.previewUrl : "";
    const port = text(p.port);

    setText(number, ":" + port);
    setText(program, p.process ? text(p.process) : "Unknown program");
    setText(link, url ? shortLink(url) : "No preview domain configured");
    attr(link, "title", url);
    let tone = null;
    let label = "Live";
    if (p.hidden === true) label = "Hidden";
    else if (!url) label = "Local only";
    else if (p.closed === true) [label, tone] = ["Tunnel closed", "warn"];
    else tone = "ok";
    setText(badge, label);
    attr(badge, "data-tone", tone);
    flag(card, "is-hidden", p.hidden === true);

    show(actions, portNumber(p.port) !== null);
    if (open.disabled !== !url) open.disabled = !url;
    if (copy.disabled !== !url) copy.disabled = !url;
    attr(open, "aria-label", "Open preview of port " + port);
    attr(copy, "aria-label", "Copy preview URL of port " + port);
    show(tunnel, !!url);
    if (!tunnel.disabled) {
      const verb = p.closed === true ? "Open" : "Close";
      setText(tunnel, verb + " tunnel");
      attr(tunnel, "aria-label", verb + " the public tunnel for port " + port);
    }
    if (!hide.disabled) {
      const verb = p.hidden === true ? "Unhide" : "Hide";
      setText(hide, verb);
      attr(hide, "aria-label", verb + " port " + port);
    }
  });
}

function buildPortCard() {
  const card = h("li", { class: "port-card" },
    h("div", { class: "port-head" },
      h("span", { class: "port-number" }), h("span", { class: "port-process" }), h("span", { class: "port-badge" })),
    h("code", { class: "mono port-link" }),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "primary small", onclick: () => openPort(card.item) }, "Open"),
      h("button", { type: "button", class: "small", onclick: (e) => copyUrl(e.currentTarget, card.item.previewUrl) }, "Copy URL"),
      h("button", { type: "button", class: "small", onclick: (e) => toggleTunnel(e.currentTarget, card.item) }),
      h("button", { type: "button", class: "small", onclick: (e) => toggleHidden(e.currentTarget, card.item) })));
  return card;
}

// No busy state: the browser opens elsewhere and the button stays usable.
async function openPort(p) {
  const n = portNumber(p.port);
  if (n === null || !p.previewUrl) return;
  try {
    if (p.closed === true) await invoke("api", { method: "POST", path: "/api/ports/" + n + "/open" });
    await invoke("open_url", { url: p.previewUrl });
    setError("ports-error", null);
  } catch (e) {
    setError("ports-error", e);
  }
  await poll();
}

async function copyUrl(button, url) {
  try {
    await writeClipboard(text(url));
    flashCopied(button, "Copy URL");
    setError("ports-error", null);
  } catch (e) {
    setError("ports-error", "Couldn't copy: " + msg(e));
  }
}

async function portAction(button, p, action) {
  const n = portNumber(p.port);
  if (n === null) return;
  await busy(button, null, async () => {
    try {
      await invoke("api", { method: "POST", path: "/api/ports/" + n + "/" + action });
      setError("ports-error", null);
    } catch (e) {
      setError("ports-error", e);
    }
    await poll();
  });
}

function toggleTunnel(button, p) {
  return portAction(button, p, p.closed === true ? "open" : "close");
}

function toggleHidden(button, p) {
  return portAction(button, p, p.hidden === true ? "unhide" : "hide");
}
