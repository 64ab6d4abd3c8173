// ---- Overview ---------------------------------------------------------------------------------

const UPDATE_NAMES = { agent: "Agent", vscode: "VS Code", app: "Ostrand app" };
const rssHistory = [];

function plural(n, one, many) {
  return n + (n === 1 ? one : many);
}

function stoppedText() {
  if (S.cliError === "cli-missing") return "Setting up the agent…";
  return S.cliStatus && S.cliStatus.stopped === true ? "Agent stopped" : "Agent not running";
}

function heading(state, sessions) {
  const st = S.state;
  switch (state) {
    case "live":
      return ["Reachable from anywhere", plural(sessions, " editor session", " editor sessions") + " open on this computer."];
    case "online":
      return ["Reachable from anywhere", "Open this computer from your phone or the web to start a session."];
    case "sharing":
      return ["Sharing your screen", plural(st.screenViewers, " viewer", " viewers") + " watching from a phone."];
    case "connecting":
      return ["Connecting to the relay…", "The agent is running. Your phone can reach it once the tunnel is up."];
    case "local":
      return ["Running locally",
        "The editor on this computer started the agent just for itself. Turn on phone access to reach this computer from your phone or the web."];
    default:
      if (S.loggedIn === null) return ["Checking the agent…", ""];
      return [stoppedText(), "Your phone and the web can’t reach this computer until the agent starts."];
  }
}

function folderName(folder) {
  if (folder === undefined || folder === null || folder === "") return "Editor";
  const text = String(folder);
  const pieces = text.split(/[\\/]/).filter((p) => p !== "");
  return pieces.length ? pieces[pieces.length - 1] : text;
}

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function agentVersion() {
  const st = S.state;
  const v = st ? text(st.version).trim() : "";
  if (v) return v;
  return S.cliStatus ? text(S.cliStatus.version).trim() : "";
}

function renderOverview() {
  const st = S.state;
  const sessions = list(st && st.sessions);
  const ports = list(st && st.ports).filter((p) => !(p && p.closed === true));
  const [state] = summary();

  attr($("ov-hero"), "data-state", state);
  const [head, sub] = heading(state, sessions.length);
  setText("ov-headline", head);
  setText("ov-sub", sub);
  setText("ov-kicker", st ? ("Agent " + text(st.version)).trim() : "Agent");

  const relayUp = !!st && st.tunnelConnected === true;
  attr($("ov-link-relay"), "data-up", String(relayUp));
  attr($("ov-node-relay"), "data-up", String(relayUp));
  attr($("ov-link-host"), "data-up", String(!!st));
  attr($("ov-node-host"), "data-up", String(!!st));
  setText("ov-tunnel", !st ? "Offline" : st.local === true ? "Phone access off" : relayUp ? "Connected" : "Reconnecting…");
  setText("ov-lan", !st ? "Agent off" : st.localPort ? "LAN :" + st.localPort : "LAN off");

  setText("ov-sessions", sessions.length);
  if (sessions.length) {
    const times = sessions.map((s) => s && s.lastActivityAt).filter((t) => typeof t === "string" && t !== "");
    const latest = times.length ? times.reduce((a, b) => (b > a ? b : a)) : null;
    setText("ov-sessions-foot", "Last active " + ago(latest));
  } else {
    setText("ov-sessions-foot", "None open");
  }

  setText("ov-ports", ports.length);
  setText("ov-ports-foot", ports.length
    ? ports.slice(0, 3).map((p) => ":" + text(p && p.port)).join(" ") + (ports.length > 3 ? " +" + (ports.length - 3) : "")
    : "Nothing forwarded");

  setText("ov-rss", st ? mb(st.rssBytes) : DASH);
  renderSpark();

  const started = st ? timeOf(st.startedAt) : undefined;
  setText("ov-uptime", st ? dur(Date.now() - started) : DASH);
  setText("ov-uptime-foot", st && Number.isFinite(started)
    ? "Since " + new Date(started).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" })
    : "");

  show($("ov-activity"), sessions.length > 0);
  syncRows($("ov-activity-list"), sessions, (s) => s && s.id,
    () => h("li", {}, h("span", { class: "live-dot", "aria-hidden": "true" }),
      h("span", { class: "activity-name" }), h("span", { class: "activity-meta" })),
    (row, s) => {
      const [, name, meta] = row.children;
      setText(name, folderName(s.folder));
      attr(name, "title", text(s.folder));
      setText(meta, ":" + text(s.port) + " · active " + ago(s.lastActivityAt));
    });

  const updates = list(st && st.updates).filter((u) => u && typeof u === "object");
  show($("ov-update"), updates.length > 0);
  if (updates.length) {
    setText("ov-update-title", updates.map((u) => {
      const what = text(u.what);
      const name = Object.hasOwn(UPDATE_NAMES, what) ? UPDATE_NAMES[what] : what;
      return u.version ? name + " " + u.version : name;
    }).join(" · ") + " available");
    setText("ov-update-note", updates.map((u) => text(u.note)).join(" "));
  }

  setText("ov-daemon", st ? "Running · pid " + text(st.pid) : stoppedText());
  const device = [st && st.deviceId, S.cliStatus && S.cliStatus.deviceId, S.deviceId]
    .find((d) => typeof d === "string" && d !== "");
  setText("ov-device", device || DASH);
  const version = agentVersion();
  setText("ov-version", version || DASH);
  const staged = st && typeof st.pendingUpdate === "string" && st.pendingUpdate !== "" ? st.pendingUpdate : "";
  setText("ov-staged", staged ? staged.slice(0, 7) + " — applies when the session ends" : "None");

  const detail = $("upd-detail");
  if (detail) {
    let tool = "CLI status unknown";
    if (S.cli === null) tool = "Editor not downloaded yet";
    else if (S.cli !== undefined) tool = S.cli.label || "CLI " + (S.cli.version || "(version unknown)");
    setText(detail, [version ? "Agent " + version : "The agent", "this app", tool].join(" · "));
  }
  flag($("btn-update"), "primary", S.cli === null);

  const toggle = $("btn-toggle");
  if (!toggle.disabled) setText(toggle, !st ? "Start agent" : st.local === true ? "Turn on phone access" : "Stop agent");
  flag(toggle, "primary", !st || st.local === true);
  const restart = $("btn-restart");
  if (!restart.disabled) show(restart, !!st && st.local !== true);
  const editor = $("btn-editor");
  show(editor, !!st && S.mode === "full");
  flag(editor, "primary", !!st);
}

function sampleRss(answer) {
  const bytes = answer && answer.rssBytes;
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return;
  rssHistory.push(bytes);
  if (rssHistory.length > 60) rssHistory.shift();
}

function renderSpark() {
  const n = rssHistory.length;
  let line = "";
  let area = "";
  if (n >= 2) {
    const lo = Math.min(...rssHistory);
    const span = Math.max(...rssHistory) - lo || 1;
    line = "M" + rssHistory.map((v, i) => (i / (n - 1) * 100).toFixed(1) + "," + (21 - (v - lo) / span * 18).toFixed(1)).join("L");
    area = line + "L100,24L0,24Z";
  }
  attr($("ov-spark-line"), "d", line);
  attr($("ov-spark-fill"), "d", area);
}

// Start, stop and restart hold both buttons: one agent action at a time.
async function lifecycle(button, label, verbs) {
  const toggle = $("btn-toggle");
  const other = button === toggle ? $("btn-restart") : toggle;
  other.disabled = true;
  try {
    await busy(button, label, async () => {
      setError("ov-error", null);
      try {
        for (const verb of verbs) await cli(["daemon", verb]);
      } catch (e) {
        setError("ov-error", e);
      }
      await poll();
      await loadCliStatus();
    });
  } finally {
    other.disabled = false;
    render();
  }
}

function pressToggle() {
  const st = S.state; // the state at the moment of the press decides
  const button = $("btn-toggle");
  if (st && st.local !== true) return lifecycle(button, "Stopping…", ["stop"]);
  if (st) return lifecycle(button, "Turning on…", ["start"]);
  return lifecycle(button, "Starting…", ["start"]);
}

async function editorFailTick() {
  let reason = null;
  try {
    reason = await invoke("editor_error");
  } catch (e) {
    reason = null;
  }
  const failed = typeof reason === "string" && reason !== "";
  if (failed) setText("editor-fail-msg", reason);
  show($("editor-fail"), failed);
}

function fireAndForget(name) {
  invoke(name).catch(() => { /* a failed launch comes back through editor_error */ });
}

async function writeClipboard(value) {
  if (!navigator.clipboard) throw new Error("the clipboard is not available here");
  await navigator.clipboard.writeText(value);
}

// "Copied" for a moment, then the button's own label again.
function flashCopied(button, label) {
  button.textContent = "Copied";
  setTimeout(() => { button.textContent = label; }, 1500);
}

async function copyDeviceId() {
  const button = $("ov-device-copy");
  try {
    await writeClipboard($("ov-device").textContent);
    flashCopied(button, "Copy");
  } catch (e) {
    setError("ov-error", "Couldn't copy: " + msg(e));
  }
}

function wireOverview() {
  $("btn-toggle").addEventListener("click", pressToggle);
  $("btn-restart").addEventListener("click", () => lifecycle($("btn-restart"), "Restarting…", ["stop", "start"]));
  $("btn-editor").addEventListener("click", () => fireAndForget("open_editor"));
  $("btn-editor-retry").addEventListener("click", () => {
    show($("editor-fail"), false);
    fireAndForget("open_editor");
  });
  $("btn-editor-web").addEventListener("click", () => fireAndForget("open_web_editor"));
  $("ov-device-copy").addEventListener("click", copyDeviceId);
}
