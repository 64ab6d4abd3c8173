// The Manager page: routes by the address fragment and asks the tray for the agent's state.
(function () {
  "use strict";
  var VIEWS = ["overview", "sessions", "ports", "logs", "settings", "signin", "mode"];
  var bridge = window.__OSTRAND__;
  var line = document.getElementById("agent-line");

  function route() {
    var view = window.location.hash.replace(/^#/, "");
    if (view === "update") view = "settings";
    if (VIEWS.indexOf(view) < 0) view = "overview";
    VIEWS.forEach(function (name) {
      var section = document.getElementById("view-" + name);
      if (section) section.hidden = name !== view;
    });
  }

  function show(text) {
    if (line.textContent !== text) line.textContent = text;
  }

  function loadStatus() {
    if (!bridge) { show("The tray program is not reachable."); return; }
    bridge.invoke("local_status", {}).then(function (s) {
      if (s && s.daemonRunning) show("The agent is running.");
      else if (s && s.loggedIn) show("The agent is stopped.");
      else show("This computer is not signed in.");
    }, function (error) {
      show(String(error));
    });
  }

  window.addEventListener("hashchange", route);
  route();
  loadStatus();
})();
