// The feature tour: a spotlight over the overview and the navigation, shown once on the first
// signed-in overview and replayable from Settings. It lives apart from app.js and needs nothing
// of it, so app.js can rely on `trayTour` existing when it starts.
(function () {
  "use strict";

  var KEY = "ostrand.tour.tray.v1";
  var PAD = 8;     // the spotlight is the target's box grown by this on every side
  var GAP = 14;    // between the spotlight and the card
  var EDGE = 12;   // the card keeps at least this from every window edge

  var STEPS = [
    { target: "hero", title: "Your computer, at a glance",
      body: "This card tells you if your phone and the web can reach this computer. Start, stop or open the editor from here." },
    { target: "path", title: "How you connect",
      body: "Your phone talks to this computer through the relay. A lit line means that hop is up." },
    { target: "tiles", title: "What\u2019s running",
      body: "Open editor sessions, forwarded dev-server ports, memory and uptime. Click Sessions or Ports to manage them." },
    { target: "nav", title: "Everything else",
      body: "Sessions, Ports, live Logs and Settings live here. The badges count what\u2019s running." },
    { target: "theme", title: "Light or dark",
      body: "Match your system, or pick one. You can replay this tour from Settings any time." },
  ];

  var preparing = false;
  var steps = [];
  var index = 0;
  var overlay = null;   // the parts of the overlay while a tour is shown
  var before = null;    // the element that had the focus before the tour

  // Unreadable storage counts as seen: a tour that cannot be remembered would come back on
  // every overview.
  function seen() {
    try { return window.localStorage.getItem(KEY) === "1"; } catch (e) { return true; }
  }

  function remember() {
    try { window.localStorage.setItem(KEY, "1"); } catch (e) { /* nothing to keep it in */ }
  }

  function targetOf(step) {
    return document.querySelector('[data-tour="' + step.target + '"]');
  }

  function visible(el) {
    return !!el && el.isConnected && el.getClientRects().length > 0 && !el.closest("[hidden]");
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia("(prefers-reduced-motion: reduce)").matches);
  }

  function make(tag, cls, text) {
    var el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text) el.textContent = text;
    return el;
  }

  function button(id, cls, text, onClick) {
    var b = make("button", cls, text);
    b.id = id;
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function build() {
    var root = make("div", "tour");
    var hole = make("div", "tour-hole");
    var ring = make("div", "tour-ring");
    var card = make("div", "tour-card");
    card.setAttribute("role", "dialog");
    card.setAttribute("aria-modal", "true");
    card.setAttribute("aria-labelledby", "tour-title");
    card.setAttribute("aria-describedby", "tour-body");
    card.tabIndex = -1;

    var dots = make("div", "tour-dots");
    dots.setAttribute("aria-hidden", "true");
    for (var i = 0; i < steps.length; i++) dots.appendChild(make("span", "tour-dot"));
    var label = make("p", "tour-step");
    var title = make("h2", "tour-title");
    title.id = "tour-title";
    var body = make("p", "tour-body");
    body.id = "tour-body";

    var skip = button("tour-skip", "tour-skip", "Skip", end);
    var back = button("tour-back", "tour-back", "Back", function () { show(index - 1); });
    var next = button("tour-next", "tour-next primary", "Next", forward);
    var actions = make("div", "tour-actions");
    actions.append(skip, make("span", "tour-spacer"), back, next);

    var head = make("div", "tour-head");
    head.append(label, dots);
    card.append(head, title, body, actions);
    root.append(hole, ring, card);

    // Anything outside the card ends the tour, the spotlight too: the target under it is not
    // live while the tour covers the page.
    root.addEventListener("click", function (e) {
      if (!card.contains(e.target)) end();
    });

    return { root: root, hole: hole, ring: ring, card: card, dots: dots, label: label, title: title,
             body: body, skip: skip, back: back, next: next };
  }

  function forward() {
    if (index >= steps.length - 1) end(); else show(index + 1);
  }

  function px(el, name, value) {
    el.style.setProperty(name, value + "px");
  }

  function place() {
    if (!overlay) return;
    var target = targetOf(steps[index]);
    if (!visible(target)) return; // gone since the tour started: stay where we were

    var r = target.getBoundingClientRect();
    var x = r.left - PAD, y = r.top - PAD, w = r.width + 2 * PAD, hgt = r.height + 2 * PAD;
    [overlay.hole, overlay.ring].forEach(function (el) {
      px(el, "left", x);
      px(el, "top", y);
      px(el, "width", w);
      px(el, "height", hgt);
    });

    var vw = window.innerWidth, vh = window.innerHeight;
    var card = overlay.card;
    var cw = card.offsetWidth, ch = card.offsetHeight;
    var left = x, top;
    if (y + hgt + GAP + ch <= vh - EDGE) {
      top = y + hgt + GAP;
    } else {
      top = y - GAP - ch;
      if (top < EDGE) {
        top = Math.max(EDGE, Math.min(y, vh - EDGE - ch));
        left = x + w + GAP + cw <= vw - EDGE ? x + w + GAP : x - GAP - cw;
      }
    }
    // The near edge wins when the card cannot fit at all.
    left = Math.max(EDGE, Math.min(left, vw - EDGE - cw));
    top = Math.max(EDGE, Math.min(top, vh - EDGE - ch));
    px(card, "left", Math.round(left));
    px(card, "top", Math.round(top));
  }

  function show(i) {
    if (!overlay || i < 0 || i >= steps.length) return;
    index = i;
    var step = steps[i];
    var target = targetOf(step);
    if (visible(target)) {
      target.scrollIntoView({ block: "nearest", inline: "nearest", behavior: reducedMotion() ? "auto" : "smooth" });
    }
    overlay.label.textContent = (i + 1) + " of " + steps.length;
    overlay.title.textContent = step.title;
    overlay.body.textContent = step.body;
    overlay.back.hidden = i === 0;
    overlay.next.textContent = i === steps.length - 1 ? "Done" : "Next";
    Array.prototype.forEach.call(overlay.dots.children, function (dot, k) {
      dot.classList.toggle("is-current", k === i);
    });
    var card = overlay.card;
    card.classList.remove("is-entering");
    void card.offsetWidth; // restart the entrance on every step
    card.classList.add("is-entering");
    place();
    settle(target, i);
    card.focus({ preventScroll: true });
  }

  // A target still rising in with the overview's entrance is measured a few pixels off; place
  // the spotlight once more when that motion is over.
  function settle(target, i) {
    if (!target || typeof target.getAnimations !== "function") return;
    target.getAnimations().forEach(function (a) {
      var timing = a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming() : null;
      if (!timing || timing.endTime === Infinity) return;
      a.finished.then(function () { if (overlay && index === i) place(); }, function () { /* cancelled */ });
    });
  }

  function buttons() {
    return [overlay.skip, overlay.back, overlay.next].filter(function (b) { return !b.hidden; });
  }

  function onKey(e) {
    if (!overlay) return;
    var handled = true;
    if (e.key === "Escape") {
      end();
    } else if (e.key === "ArrowRight") {
      forward();
    } else if (e.key === "ArrowLeft") {
      show(index - 1);
    } else if (e.key === "Tab") {
      var list = buttons();
      var at = list.indexOf(document.activeElement);
      var to;
      if (at < 0) to = e.shiftKey ? list.length - 1 : 0;
      else to = (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
      list[to].focus();
    } else {
      handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopPropagation();
    }
  }

  function onMove() {
    place();
  }

  function begin() {
    steps = STEPS.filter(function (s) { return visible(targetOf(s)); });
    if (!steps.length) return;
    before = document.activeElement;
    index = 0;
    overlay = build();
    document.body.appendChild(overlay.root);
    window.addEventListener("resize", onMove);
    window.addEventListener("scroll", onMove, true); // scroll does not bubble: catch it on the way down
    window.addEventListener("keydown", onKey, true);
    show(0);
    // Glide from step to step, but not in from the corner on the first one.
    void overlay.root.offsetWidth;
    overlay.root.classList.add("is-placed");
  }

  function end() {
    if (!overlay) return;
    remember();
    window.removeEventListener("resize", onMove);
    window.removeEventListener("scroll", onMove, true);
    window.removeEventListener("keydown", onKey, true);
    overlay.root.remove();
    overlay = null;
    var back = before;
    before = null;
    if (back && back.isConnected && typeof back.focus === "function") back.focus({ preventScroll: true });
  }

  function start() {
    if (preparing || overlay) return;
    preparing = true;
    if (window.location.hash !== "#overview") window.location.hash = "#overview";
    // The first frame lets the render of the address change land, the second the layout settle.
    window.requestAnimationFrame(function () {
      window.requestAnimationFrame(function () {
        preparing = false;
        begin();
      });
    });
  }

  function maybeStart() {
    if (preparing || overlay || seen()) return;
    if (visible(document.querySelector('[data-tour="hero"]'))) start();
  }

  window.trayTour = Object.freeze({ start: start, maybeStart: maybeStart });
})();
