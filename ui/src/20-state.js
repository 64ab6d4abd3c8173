// ---- Page state, poll, router, render ---------------------------------------------------------

const VIEWS = ["overview", "sessions", "ports", "logs", "settings", "signin", "mode"];
const HOME_VIEWS = ["overview", "signin", "mode"];

const S = {
  view: "overview",
  state: null,
  loggedIn: null,
  cliStatus: null,
  cliError: null,
  cli: undefined,
  mode: undefined,
};

const BADGE = {
  off: ["offline", "Offline"],
  connecting: ["connecting", "Connecting"],
  local: ["idle", "Local only"],
  online: ["idle", "Idle"],
  live: ["running", "Running"],
  sharing: ["sharing", "Sharing screen"],
};

let pollErrorShown = false;
let ticking = false;
let tickTimer = null;

async function poll() {
  const wasUp = S.state !== null;
  try {
    const answer = await invoke("api", { method: "GET", path: "/api/state" });
    S.state = answer && typeof answer === "object" ? answer : {};
    sampleRss(S.state);
    S.loggedIn = true;
    if (pollErrorShown) {
      setError("ov-error", null);
      pollErrorShown = false;
    }
  } catch (e) {
    S.state = null;
    // A stopped agent is a normal state, told by the header and the overview, not an error.
    if (e !== "daemon-down") {
      setError("ov-error", e);
      pollErrorShown = true;
    }
    try {
      const ls = await invoke("local_status");
      if (ls && typeof ls.loggedIn === "boolean") S.loggedIn = ls.loggedIn;
      if (ls && "deviceId" in ls) S.deviceId = ls.deviceId;
    } catch (e2) {
      /* keep the last known sign-in state */
    }
  }
  if (wasUp !== (S.state !== null)) loadCliStatus();
  render();
}

function hiddenPage() {
  return document.visibilityState === "hidden";
}

// Refreshes never overlap, and the next one is due two seconds after the last one ended.
async function tick() {
  clearTimeout(tickTimer);
  tickTimer = null;
  if (hiddenPage() || ticking) return;
  ticking = true;
  try {
    await poll();
    await editorFailTick();
    if (S.view === "logs") await logTick();
  } finally {
    ticking = false;
    if (!hiddenPage()) tickTimer = setTimeout(tick, 2000);
  }
}

function route() {
  let view = location.hash.replace(/^#/, "");
  if (view === "") view = "overview";
  if (view === "update") {
    // In place: no history entry for the back button, and no second hashchange.
    history.replaceState(history.state, "", "#settings");
    view = "settings";
    setTimeout(() => {
      callLater("showTab", "updates");
      const button = $("btn-update");
      if (button) button.click(); // a disabled button (an update running) ignores this
    }, 0);
  }
  S.view = VIEWS.includes(view) ? view : "overview";
  render();
  if (S.view === "logs") logTick();
  if (S.view === "settings") callLater("loadSettings");
}

function effectiveView() {
  const asked = S.view;
  const home = HOME_VIEWS.includes(asked);
  if (S.loggedIn === false && home) return "signin";
  if (S.loggedIn === true && S.mode === null && home) return "mode";
  if (asked === "signin" || asked === "mode") return S.loggedIn === true ? "overview" : "signin";
  return asked;
}

function summary() {
  const st = S.state;
  if (st) {
    if (typeof st.screenViewers === "number" && st.screenViewers > 0) return ["sharing", "Screen shared to phone"];
    if (st.local === true) return ["local", "Running locally (phone access off)"];
    if (st.tunnelConnected !== true) return ["connecting", "Agent running — connecting to the relay…"];
    const n = list(st.sessions).length;
    if (n >= 1) return ["live", "Online — " + n + (n === 1 ? " session" : " sessions")];
    return ["online", "Online"];
  }
  if (S.loggedIn === false) return ["off", "Not signed in"];
  if (S.loggedIn === null) return ["off", "Checking the agent…"];
  return ["off", S.cliStatus && S.cliStatus.stopped === true ? "Agent stopped" : "Agent not running"];
}

function render() {
  const view = effectiveView();
  if (view === "mode") callLater("loadModeIdes");

  const [state, text] = summary();
  setText("status", text);
  attr($("lamp"), "data-state", state);
  attr($("status-badge"), "data-state", BADGE[state][0]);
  setText("status-badge-text", BADGE[state][1]);

  const st = S.state;
  if (st && typeof st.hostname === "string" && st.hostname !== "") S.hostname = st.hostname;
  setText("machine-name", S.hostname || "This computer");

  const current = view === "signin" || view === "mode" ? "overview" : view;
  for (const link of document.querySelectorAll("[data-nav]")) {
    attr(link, "aria-current", link.getAttribute("data-nav") === current ? "page" : null);
  }
  for (const name of VIEWS) show($("view-" + name), name === view);

  const sessions = list(st && st.sessions);
  const ports = list(st && st.ports);
  setCount("nav-sessions", sessions.length);
  setCount("nav-ports", ports.length);

  renderOverview();
  renderSessions(sessions);
  renderPorts(ports);
  callLater("renderService");
  callLater("renderProjects");
  callLater("renderAlerts");
  callLater("renderSecurity");
  callLater("renderSuspend");
  callLater("renderPrivacy");
  callLater("renderMode");

  if (view === "overview" && S.loggedIn === true && window.trayTour && typeof window.trayTour.maybeStart === "function") {
    window.trayTour.maybeStart();
  }
}
