// Probe page for the end-to-end suite: it tries what the Manager page may and may not do, and
// reports each outcome to the agent through the tray's own `api` command.
(function () {
  "use strict";
  var bridge = window.__OSTRAND__;
  var results = {};
  var violations = [];
  document.addEventListener("securitypolicyviolation", function (e) {
    violations.push({ directive: e.violatedDirective, blocked: String(e.blockedURI) });
  });

  function settle(promise) {
    return promise.then(function (v) { return { ok: true, value: v }; },
                        function (e) { return { ok: false, error: e, type: typeof e }; });
  }

  function report(stage) {
    return bridge.invoke("api", { method: "POST", path: "/api/probe-report",
                                  body: { stage: stage, results: results, violations: violations } });
  }

  function later(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function waitUntil(done, ms) {
    var deadline = Date.now() + ms;
    return new Promise(function (resolve) {
      (function poll() {
        if (done() || Date.now() > deadline) resolve(); else setTimeout(poll, 50);
      })();
    });
  }

  function run() {
    results.bridge = typeof bridge;
    var root = document.documentElement.classList;
    results.theme = root.contains("dark") ? "dark" : root.contains("light") ? "light" : null;
    results.tour = typeof window.trayTour;
    return settle(bridge.invoke("app_mode_get", {})).then(function (r) {
      results.own = r;
      return settle(bridge.invoke("no_such_command", {}));
    }).then(function (r) {
      results.unknown = r;
      return settle(bridge.invoke("plugin:opener|open_url", { url: "https://ostrand.dev/" }));
    }).then(function (r) {
      results.plugin = r;
      // Events: a listener hears the streamed run's end; once unlistened it hears nothing more.
      var heard = [];
      var handler = function (e) { heard.push(e); };
      return bridge.listen("cli-exit", handler).then(function (unlisten) {
        results.listen = typeof unlisten;
        return bridge.invoke("cli_spawn", { args: ["status", "--json"] }).then(function () {
          return waitUntil(function () { return heard.length > 0; }, 15000);
        }).then(function () {
          results.heard = heard.map(function (e) { return { event: e.event, code: typeof e.payload.code }; });
          unlisten();
          return bridge.invoke("cli_spawn", { args: ["status", "--json"] });
        }).then(function () {
          return later(3000);
        }).then(function () {
          results.heardAfterUnlisten = heard.length - 1;
        });
      });
    }).then(function () {
      var s = document.createElement("script");
      s.textContent = "window.inlineRan = true;";
      document.head.appendChild(s);
      results.inlineRan = window.inlineRan === true;
      return settle(bridge.invoke("read_log_file", {}));
    }).then(function (log) {
      var m = log.ok ? /port (\d+)\)/.exec(log.value) : null;
      results.agentPort = m ? Number(m[1]) : null;
      if (!m) return null;
      return settle(fetch("http://127.0.0.1:" + m[1] + "/api/state")).then(function (r) {
        results.fetch = r.ok ? { ok: true } : { ok: false, error: String(r.error) };
      });
    }).then(function () {
      return later(300);
    }).then(function () {
      return report("checks");
    }).then(function () {
      // Leaving our own pages must not happen: the page stays and reports once more.
      if (results.agentPort) window.location.href = "http://127.0.0.1:" + results.agentPort + "/navigated";
      return later(1500);
    }).then(function () {
      results.stillHere = window.location.protocol;
      return report("after-navigation");
    }).catch(function (e) {
      results.probeError = String(e);
      return report("error");
    });
  }

  run();
})();
