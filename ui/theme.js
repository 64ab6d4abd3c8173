// Runs in the head before the first paint, so the page never flashes in the wrong palette.
// Touches only the root element; the appearance switch in app.js drives it through ostrandTheme.
(function () {
  "use strict";
  var KEY = "ostrand-theme";
  var root = document.documentElement;
  var query = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function get() {
    var v = null;
    try { v = window.localStorage.getItem(KEY); } catch (e) { v = null; }
    return v === "light" || v === "dark" ? v : "system";
  }

  function apply(pref) {
    var dark = pref === "dark" || (pref === "system" && !!query && query.matches);
    root.classList.toggle("dark", dark);
    root.classList.toggle("light", !dark);
  }

  function set(pref) {
    if (pref !== "light" && pref !== "dark") pref = "system";
    try {
      if (pref === "system") window.localStorage.removeItem(KEY);
      else window.localStorage.setItem(KEY, pref);
    } catch (e) { /* storage off: the choice holds for this window only */ }
    apply(pref);
  }

  apply(get());
  if (query) {
    // The stored choice is read again: another window may have changed it meanwhile.
    var follow = function () { apply(get()); };
    if (query.addEventListener) query.addEventListener("change", follow);
    else if (query.addListener) query.addListener(follow);
  }

  window.ostrandTheme = Object.freeze({ get: get, set: set });
})();
