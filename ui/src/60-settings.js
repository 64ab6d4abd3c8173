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
    if (button) button.tabIndex = selected ? 0 : -1;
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

Object.assign(later, { showTab, loadSettings });

