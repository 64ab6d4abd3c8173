// The feature tour: shown once, remembered in page storage.
(function () {
  "use strict";
  var KEY = "ostrand.tour.tray.v1";
  function seen() {
    try { return window.localStorage.getItem(KEY) === "1"; } catch (e) { return true; }
  }
  function markSeen() {
    try { window.localStorage.setItem(KEY, "1"); } catch (e) { /* storage off: the tour shows again */ }
  }
  window.ostrandTour = Object.freeze({ seen: seen, markSeen: markSeen });
})();
