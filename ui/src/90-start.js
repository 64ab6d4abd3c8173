// ---- Start-up ---------------------------------------------------------------------------------

document.addEventListener("visibilitychange", tick);
window.addEventListener("hashchange", route);
bridge.listen("cli-output", (event) => callLater("onCliOutput", event && event.payload));
bridge.listen("cli-exit", (event) => callLater("onCliExit", event && event.payload));
wireOverview();
wireThemeSwitch();
wireTabs();
callLater("start");
showTab(settingsTab, false);
renderTheme();

route();
loadCliStatus();
tick();
invoke("app_mode_get").then((mode) => {
  S.mode = mode === "agent" || mode === "full" ? mode : null;
  render();
}, () => { /* no answer: the mode screen never shows */ });
