// ---- Settings: the tab strip and opening the view ------------------------------------------------

const TABS = [
  ["general", "General"],
  ["editor", "Editor"],
  ["ai", "AI provider"],
  ["privacy", "Privacy"],
  ["updates", "Updates"],
  ["account", "Account"],
  ["diagnostics", "Diagnostics"],
];
const TAB_NAMES = TABS.map(([name]) => name);

let settingsTab = (() => {
  try {
    const saved = window.localStorage.getItem("settingsTab");
    return TAB_NAMES.includes(saved) ? saved : "general";
  } catch (e) {
    return "general";
  }
})();

function showTab(name, focus) {
  if (!TAB_NAMES.includes(name)) return;
  settingsTab = name;
  try {
    window.localStorage.setItem("settingsTab", name);
  } catch (e) { /* the tab is remembered for this page only */ }
  for (const tab of TAB_NAMES) {
    const button = $("tabbtn-" + tab);
    const selected = tab === name;
    attr(button, "aria-selected", selected ? "true" : "false");
    if (button && button.tabIndex !== (selected ? 0 : -1)) button.tabIndex = selected ? 0 : -1;
    show($("tab-" + tab), selected);
  }
  if (focus) {
    const button = $("tabbtn-" + name);
    if (button) button.focus();
  }
  if (name === "ai") setTimeout(() => callLater("loadAi"), 0);
}

const TAB_KEYS = {
  ArrowRight: (i) => (i + 1) % TAB_NAMES.length,
  ArrowLeft: (i) => (i - 1 + TAB_NAMES.length) % TAB_NAMES.length,
  Home: () => 0,
  End: () => TAB_NAMES.length - 1,
};

function wireTabs() {
  for (const tab of TAB_NAMES) {
    const button = $("tabbtn-" + tab);
    if (button) button.addEventListener("click", () => showTab(tab, false));
  }
  const strip = $("settings-tabs");
  if (!strip) return;
  strip.addEventListener("keydown", (event) => {
    // Alt+Left is the web view's "back"; combinations are never the strip's.
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const step = Object.hasOwn(TAB_KEYS, event.key) ? TAB_KEYS[event.key] : null;
    if (!step) return;
    event.preventDefault();
    showTab(TAB_NAMES[step(TAB_NAMES.indexOf(settingsTab))], true);
  });
}

// One agent request for everything the view shows; each loader asks for its own data when the
// answer lacks its member (or the agent did not answer at all).
async function loadSettings() {
  invoke("autostart_get").then((on) => callLater("renderAutostart", on === true), () => {});
  const info = await managerInfo();
  const part = (name) => (info && typeof info === "object" && name in info ? info[name] : undefined);
  loadCliStatus(part("status"));
  callLater("loadIdes", part("ide"));
  callLater("loadAlerts", part("alerts"));
  callLater("loadSecurity", part("e2eFingerprint"));
  if (settingsTab === "ai") callLater("loadAi");
}

// ---- Small pieces the panels share ------------------------------------------------------------

// A switch whose call is under way carries this mark; the render pass leaves it alone, so a
// poll that lands meanwhile cannot flip it back.
function prefBusy(node) {
  return !!node && node.getAttribute("aria-busy") === "true";
}

function prefMarkBusy(node, on) {
  attr(node, "aria-busy", on ? "true" : null);
}

function prefCheck(node, on) {
  if (node && node.checked !== !!on) node.checked = !!on;
}

function prefDisable(node, off) {
  if (node && node.disabled !== !!off) node.disabled = !!off;
}

function prefAgentUp() {
  return S.state !== null && S.state !== undefined;
}

// The folder dialog; null when the user cancelled it (a dialog that fails is the caller's to show).
async function pickFolder(start) {
  const chosen = await invoke("pick_folder", { start: start ? start : null });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}

// ---- General: feature tour and app mode --------------------------------------------------------

function replayTour() {
  if (window.trayTour && typeof window.trayTour.start === "function") window.trayTour.start();
}

async function chooseModeSetting(event) {
  const radio = event.target;
  if (!radio || radio.name !== "mode-setting" || !radio.checked) return;
  try {
    await callLater("setMode", radio.value, "appmode-error");
  } finally {
    // A refused change puts the radios back on the stored mode.
    render();
  }
}

// ---- General: projects folder ------------------------------------------------------------------

let projectsDirty = false;
let projectsPicking = false;

function agentProjectFolder() {
  const st = S.state;
  return st && typeof st.projectFolder === "string" ? st.projectFolder : "";
}

function renderProjects() {
  const field = $("projects-path");
  if (!field) return;
  const up = prefAgentUp();
  prefDisable(field, !up);
  attr(field, "placeholder", up ? "Full path to your projects folder" : "Agent not running");
  if (!projectsDirty && document.activeElement !== field) {
    const folder = agentProjectFolder();
    if (field.value !== folder) field.value = folder;
  }
  const save = $("btn-projects-save");
  if (!prefBusy(save)) prefDisable(save, !(up && projectsDirty && field.value.trim() !== ""));
  prefDisable($("btn-projects-pick"), !up);
}

async function saveProjects() {
  const field = $("projects-path");
  const save = $("btn-projects-save");
  const folder = field.value.trim();
  if (folder === "" || prefBusy(save)) return;
  await busy(save, "Saving…", async () => {
    try {
      await invoke("api", { method: "POST", path: "/api/settings/project-folder", body: { folder } });
      projectsDirty = false;
      setError("projects-error", null);
    } catch (e) {
      setError("projects-error", e);
    }
    await poll();
  });
}

// A picked folder is saved at once: choosing it in the dialog was the confirmation.
async function chooseProjects() {
  if (projectsPicking) return;
  projectsPicking = true;
  try {
    const field = $("projects-path");
    const folder = await pickFolder(field.value.trim());
    if (folder === null) return;
    field.value = folder;
    projectsDirty = true;
    renderProjects();
    await saveProjects();
  } catch (e) {
    setError("projects-error", e);
  } finally {
    projectsPicking = false;
  }
}

function typedProjects() {
  projectsDirty = true;
  renderProjects();
}

function projectsKey(event) {
  if (event.key !== "Escape" || !projectsDirty) return;
  event.preventDefault();
  projectsDirty = false;
  $("projects-path").value = agentProjectFolder();
  setError("projects-error", null);
  renderProjects();
}

// ---- General: launch at login and the boot service --------------------------------------------

function renderAutostart(on) {
  const box = $("chk-autostart");
  if (box && !prefBusy(box)) prefCheck(box, on === true);
}

async function changeAutostart() {
  const box = $("chk-autostart");
  const on = box.checked;
  box.disabled = true;
  prefMarkBusy(box, true);
  try {
    await invoke("autostart_set", { enabled: on });
    setError("startup-error", null);
  } catch (e) {
    box.checked = !on;
    setError("startup-error", e);
  } finally {
    prefMarkBusy(box, false);
    box.disabled = false;
  }
}

function prefServiceInstalled() {
  const status = S.cliStatus;
  return status && typeof status.serviceInstalled === "boolean" ? status.serviceInstalled : undefined;
}

function renderService() {
  const button = $("btn-service");
  const badge = $("service-badge");
  if (!button || !badge) return;
  const installed = prefServiceInstalled();
  show(badge, installed !== undefined);
  if (installed !== undefined) {
    setText(badge, installed ? "Installed" : "Not installed");
    attr(badge, "data-tone", installed ? "ok" : null);
  }
  if (prefBusy(button)) return; // keeps "Waiting for approval…" through the polls
  prefDisable(button, installed === undefined);
  setText(button, installed ? "Remove" : "Install");
}

async function toggleService() {
  const button = $("btn-service");
  const installed = prefServiceInstalled();
  if (installed === undefined || prefBusy(button)) return;
  await busy(button, "Waiting for approval…", async () => {
    try {
      await cli(["service", installed ? "uninstall" : "install"]);
      setError("startup-error", null);
    } catch (e) {
      setError("startup-error", e);
    }
    await loadCliStatus();
  });
}

// ---- General: Claude session alerts ------------------------------------------------------------

// The agent's "claudeAlerts" can lag a minute behind a switch; the page's own answer wins that long.
const ALERTS_FRESH_MS = 65000;
let alertsCli = null;

async function loadAlerts(atHand) {
  try {
    let on;
    if (typeof atHand === "boolean") on = atHand;
    else {
      const out = await cli(["alerts", "status"]);
      on = /alerts: on\b/.test(typeof out.stdout === "string" ? out.stdout : "");
    }
    alertsCli = { on, at: Date.now() };
    setError("alerts-error", null);
  } catch (e) {
    setError("alerts-error", e);
  }
  renderAlerts();
}

function shownAlerts() {
  const fresh = alertsCli !== null && Date.now() - alertsCli.at < ALERTS_FRESH_MS;
  if (alertsCli !== null && (fresh || !prefAgentUp())) return alertsCli.on;
  if (prefAgentUp() && typeof S.state.claudeAlerts === "boolean") return S.state.claudeAlerts;
  return undefined;
}

function renderAlerts() {
  const box = $("chk-alerts");
  if (!box || prefBusy(box)) return;
  const value = shownAlerts();
  prefCheck(box, value === true);
  prefDisable(box, value === undefined);
  show($("alerts-note"), value === undefined);
}

// A switch the agent keeps: held busy while its change is sent, then drawn from a fresh poll.
async function prefSendSwitch(box, errorId, send) {
  box.disabled = true;
  prefMarkBusy(box, true);
  try {
    await send(box.checked);
    setError(errorId, null);
  } catch (e) {
    setError(errorId, e);
  }
  prefMarkBusy(box, false);
  await poll();
}

function changeAlerts() {
  return prefSendSwitch($("chk-alerts"), "alerts-error", async (on) => {
    await cli(["alerts", on ? "on" : "off"]);
    alertsCli = { on, at: Date.now() };
  });
}

// ---- Editor: auto-suspend --------------------------------------------------------------------

const SUSPEND = [
  [null, "Off"],
  [10, "10 min"],
  [20, "20 min"],
  [30, "30 min"],
  [60, "1 hour"],
];
// The value chosen and not yet reported back; undefined when none is pending (null is "Off").
let suspendPick = undefined;

function reportedSuspend() {
  const st = S.state;
  const minutes = st ? st.autoSuspendMinutes : null;
  return typeof minutes === "number" && Number.isFinite(minutes) ? minutes : null;
}

function renderSuspend() {
  const group = $("suspend-chips");
  if (!group) return;
  const up = prefAgentUp();
  const reported = reportedSuspend();
  // A stopped agent reports nothing, so it cannot confirm (or clear) a pick.
  if (up && suspendPick === reported) suspendPick = undefined;
  const current = suspendPick !== undefined ? suspendPick : reported;
  const chips = SUSPEND.map(([value, label]) => ({ value, label }));
  if (!chips.some((c) => c.value === current)) chips.push({ value: current, label: current + " min" });
  setText("suspend-detail", up ? "Stops an editor nobody has used for this long. Synced with the web dashboard."
                               : "Start Ostrand to change this.");
  syncRows(group, chips, (c) => (c.value === null ? "off" : "m" + c.value), (c) =>
    h("button", { type: "button", role: "radio", class: "chip", onclick: (event) => setSuspend(event.currentTarget.item.value) }),
  (chip, c) => {
    setText(chip, c.label);
    attr(chip, "aria-checked", up && c.value === current ? "true" : "false");
    prefDisable(chip, !up);
  });
}

async function setSuspend(minutes) {
  setError("suspend-error", null);
  const previous = suspendPick;
  suspendPick = minutes;
  renderSuspend();
  try {
    await invoke("api", { method: "POST", path: "/api/settings/auto-suspend", body: { minutes } });
  } catch (e) {
    suspendPick = previous;
    renderSuspend();
    setError("suspend-error", e);
    return;
  }
  await poll();
}

// Arrow keys move between the chips; choosing one stays a deliberate press, since each is a
// setting sent to the agent.
function suspendKeys(event) {
  const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[event.key];
  if (!step || event.altKey || event.ctrlKey || event.metaKey) return;
  const chips = Array.from($("suspend-chips").children).filter((c) => !c.disabled);
  const at = chips.indexOf(document.activeElement);
  if (at < 0) return;
  event.preventDefault();
  chips[(at + step + chips.length) % chips.length].focus();
}

// ---- Editor: settings and extensions -----------------------------------------------------------

const CLOUD_DETAIL = "Synced with your Ostrand account. Nothing is imported from this computer.";
const CUSTOM_DETAIL = "Any folder with a settings.json, like a backup of your setup.";
// What the last editor answer said the served editor starts with.
let prefSources = { current: null, custom: false };

async function loadIdes(given) {
  try {
    let ide = given === undefined || given === null ? null : given;
    if (ide === null) {
      const info = await managerInfo("ide");
      ide = info && info.ide !== undefined && info.ide !== null ? info.ide : null;
    }
    if (ide === null) ide = await cliJson(["ide", "--json"]);
    if (!ide || typeof ide !== "object" || Array.isArray(ide)) throw new Error("unreadable editor information");
    S.cli = ide.cli === undefined ? null : ide.cli;
    renderSources(ide);
  } catch (e) {
    S.cli = undefined;
  }
  render();
}

function renderSources(ide) {
  const current = typeof ide.settingsSource === "string" && ide.settingsSource !== "" ? ide.settingsSource : null;
  const seen = new Set();
  const editors = list(ide.ides).filter((e) => {
    if (!e || typeof e.name !== "string" || e.name === "" || typeof e.userDir !== "string" || e.userDir === "") return false;
    if (seen.has(e.name)) return false;
    seen.add(e.name);
    return true;
  });
  const known = current !== null && editors.some((e) => e.userDir === current);
  const custom = current !== null && !known;
  prefSources = { current, custom };
  const rows = [
    { key: "cloud", name: "Cloud settings", detail: CLOUD_DETAIL, mono: false, inUse: current === null,
      args: ["ide", "--settings", "cloud"] },
    ...editors.map((e) => ({ key: "ide:" + e.name, name: e.name + " on this computer", detail: e.userDir, mono: true,
      inUse: current === e.userDir, args: ["ide", "--import", e.name] })),
    { key: "custom", name: "Custom folder", detail: custom ? current : CUSTOM_DETAIL, mono: custom, inUse: custom,
      custom: true },
  ];
  syncRows($("settings-sources"), rows, (r) => r.key, buildSource, updateSource);
}

function buildSource(row) {
  const li = h("li", { class: "choice set-source" },
    h("div", { class: "set-text" }, h("span", { class: "set-title" }), h("span", { class: "hint" })),
    h("div", { class: "set-source-end" },
      h("span", { class: "set-badge", "data-tone": "current" }, "In use"),
      h("button", { type: "button", class: "small", onclick: (event) => pressSource(event.currentTarget, li.item) })));
  return li;
}

function updateSource(li, row) {
  const [title, detail] = li.firstChild.children;
  const [label, button] = li.lastChild.children;
  setText(title, row.name);
  setText(detail, row.detail);
  flag(detail, "mono", row.mono);
  flag(li, "is-current", row.inUse);
  attr(li, "aria-current", row.inUse ? "true" : null);
  show(label, row.inUse);
  if (row.custom) {
    show(button, true);
    attr(button, "aria-label", null);
    if (!prefBusy(button)) setText(button, row.inUse ? "Change" : "Choose folder");
  } else {
    show(button, !row.inUse);
    attr(button, "aria-label", "Use " + row.name);
    if (!prefBusy(button)) setText(button, "Use");
  }
}

async function pressSource(button, row) {
  if (row.custom) {
    openCustomForm();
    return;
  }
  await switchSource(button, "Switching…", row.args);
}

// One switch of the served editor's setup, from a row or from the custom-folder form.
async function switchSource(button, label, args) {
  await busy(button, label, async () => {
    try {
      await cli(args);
      setError("settings-error", null);
      show($("custom-form"), false);
    } catch (e) {
      setError("settings-error", e);
    }
    await loadIdes();
  });
}

function openCustomForm() {
  const field = $("custom-path");
  show($("custom-form"), true);
  field.value = prefSources.custom ? prefSources.current : "";
  field.focus();
  pickCustomSettings();
}

async function pickCustomSettings() {
  const field = $("custom-path");
  let folder;
  try {
    folder = await pickFolder(field.value.trim());
  } catch (e) {
    setError("settings-error", e);
    return;
  }
  if (folder === null) return; // the form stays open for typing
  field.value = folder;
  await submitCustom();
}

async function submitCustom() {
  const folder = $("custom-path").value.trim();
  const button = $("btn-custom-use");
  if (folder === "" || prefBusy(button)) return;
  await switchSource(button, "Checking…", ["ide", "--settings", folder]);
}

function cancelCustom() {
  show($("custom-form"), false);
  setError("settings-error", null);
}

// ---- Privacy -----------------------------------------------------------------------------------

const PRIVACY = [
  { box: "chk-screen", field: "screenShare", path: "/api/settings/screen-share" },
  { box: "chk-desktop", field: "desktopControl", path: "/api/settings/desktop-control" },
];
// The agent can share and control only a Windows desktop.
const WINDOWS = navigator.userAgent.includes("Windows");

function renderPrivacy() {
  const st = S.state;
  const known = prefAgentUp() && typeof st.screenShare === "boolean";
  for (const p of PRIVACY) {
    const box = $(p.box);
    if (!box || prefBusy(box)) continue;
    prefCheck(box, WINDOWS && known && st[p.field] === true);
    prefDisable(box, !(WINDOWS && known));
  }
  const note = $("privacy-note");
  setText(note, !WINDOWS ? "Windows only." : prefAgentUp() ? "Update Ostrand to change these." : "Start Ostrand to change these.");
  show(note, !(WINDOWS && known));
}

function changePrivacy(p) {
  return prefSendSwitch($(p.box), "privacy-error", (enabled) =>
    invoke("api", { method: "POST", path: p.path, body: { enabled } }));
}

// ---- Updates -----------------------------------------------------------------------------------

async function runUpdate() {
  const button = $("btn-update");
  if (prefBusy(button)) return;
  await busy(button, "Updating…", async () => {
    setError("upd-error", null);
    show($("upd-output"), false);
    try {
      showOutput("upd-output", await cli(["update"]));
    } catch (e) {
      setError("upd-error", "Update failed — details below.");
      if (e && e.out) showOutput("upd-output", e.out);
      // A run that could not start, or failed without a word, still explains itself below.
      if (!(e && e.out) || $("upd-output").hidden) {
        setText("upd-output", msg(e));
        show($("upd-output"), true);
      }
    }
    await poll();
    await loadCliStatus();
    await loadIdes();
  });
}

// ---- Wiring ------------------------------------------------------------------------------------

function prefOn(id, event, handler) {
  const node = $(id);
  if (node) node.addEventListener(event, handler);
}

function wireSettings() {
  prefOn("btn-tour", "click", replayTour);
  for (const radio of document.querySelectorAll('input[name="mode-setting"]')) radio.addEventListener("change", chooseModeSetting);

  prefOn("projects-form", "submit", (event) => {
    event.preventDefault();
    saveProjects();
  });
  prefOn("projects-path", "input", typedProjects);
  prefOn("projects-path", "keydown", projectsKey);
  prefOn("btn-projects-pick", "click", chooseProjects);

  prefOn("chk-autostart", "change", changeAutostart);
  prefOn("btn-service", "click", toggleService);
  prefOn("chk-alerts", "change", changeAlerts);

  prefOn("suspend-chips", "keydown", suspendKeys);
  prefOn("custom-form", "submit", (event) => {
    event.preventDefault();
    submitCustom();
  });
  prefOn("btn-custom-browse", "click", pickCustomSettings);
  prefOn("btn-custom-cancel", "click", cancelCustom);

  for (const p of PRIVACY) prefOn(p.box, "change", () => changePrivacy(p));
  prefOn("btn-update", "click", runUpdate);
}

wireSettings();

Object.assign(later, {
  showTab, loadSettings, renderAutostart, renderService, renderProjects, renderAlerts, renderSuspend, renderPrivacy,
  loadIdes, loadAlerts,
});
