"use strict";
// The Manager page logic. The served app.js is these sources joined in name order at build time;
// they share one classic script scope, so later sources see everything declared before them.

// The shell's page interface, read once. Tests stand in for exactly this global.
const bridge = (() => {
  const shell = window.__OSTRAND__;
  return {
    invoke(name, args) {
      return shell ? shell.invoke(name, args === undefined ? {} : args)
                   : Promise.reject("the command channel is not available");
    },
    listen(event, handler) {
      return shell ? shell.listen(event, handler) : Promise.resolve(() => {});
    },
  };
})();

function invoke(name, args) {
  return bridge.invoke(name, args);
}

// Views that later sources add (sign-in and mode, settings, account) register their functions
// here; the shared render pass and router call them by name, and a name nobody registered is
// skipped, so this file never draws anything on their behalf.
const later = Object.create(null);

function callLater(name, ...args) {
  const f = later[name];
  return typeof f === "function" ? f(...args) : undefined;
}
