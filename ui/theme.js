// Applied before the first paint so the page never flashes in the wrong theme.
(function () {
  "use strict";
  var KEY = "ostrand-theme";
  var stored = null;
  try { stored = window.localStorage.getItem(KEY); } catch (e) { stored = null; }
  var dark = stored === "dark" ||
    (stored !== "light" && window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  document.documentElement.setAttribute("data-theme", dark ? "dark" : "light");
})();
