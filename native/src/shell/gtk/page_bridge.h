#pragma once

#include <string_view>

// The page interface that the WebKitGTK shell injects at document start: one global,
// window.__OSTRAND__, frozen and not writable, with
//   invoke(name, args = {}) -> Promise of the command's JSON result; rejects with a plain string
//   listen(event, handler)  -> Promise of an unlisten function; handler({event, payload})
//   unlisten(event, handler)
// Commands go to the script message handler "ostrand" (with reply); the reply is the text of
// {"ok":true,"value":...} or {"ok":false,"error":...}. Events come in through _dispatch, which
// the shell calls with evaluate_javascript.
namespace ostrand::shell::gtk {

inline constexpr std::string_view page_bridge_script = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__OSTRAND__")) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrand;
  var post = channel ? channel.postMessage.bind(channel) : null;
  var listeners = new Map();
  var parse = JSON.parse, stringify = JSON.stringify;

  function text(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject("the command channel is not available"); return; }
      var message;
      try {
        message = stringify({ cmd: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        reject("invalid arguments for command " + String(name) + ": " + text(e));
        return;
      }
      post(message).then(function (reply) {
        var r;
        try { r = parse(reply); } catch (e) { reject("invalid reply for command " + String(name)); return; }
        if (r && r.ok === true) resolve(r.value); else reject(r ? String(r.error) : "invalid reply");
      }, function (e) { reject(text(e)); });
    });
  }

  function unlisten(event, handler) {
    var set = listeners.get(String(event));
    if (!set) return;
    set.delete(handler);
    if (set.size === 0) listeners.delete(String(event));
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a function");
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(handler);
    return Promise.resolve(function () { unlisten(name, handler); });
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }, 0); }
    });
  }

  var api = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, _dispatch: dispatch });
  Object.defineProperty(window, "__OSTRAND__", { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";

}  // namespace ostrand::shell::gtk
