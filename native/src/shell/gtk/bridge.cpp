/*
 * Builds and checks the text that crosses between the native shell and the web page. This covers
 * asset URLs under the fixed origin, the origin test, parsing of page messages, reply envelopes
 * and event-dispatch scripts. JSON goes through parse_json and dump_json.
 */
#include "shell/gtk/bridge.h"

namespace ostrand::shell::gtk {

std::string page_url(std::string_view asset_url) {
  while (!asset_url.empty() && asset_url.front() == '/') asset_url.remove_prefix(1);
  std::string url;
  url.reserve(asset_origin.size() + 1 + asset_url.size());
  return url.append(asset_origin).append("/").append(asset_url);
}

bool is_own_page(std::string_view uri) {
  // WebKit hands over normalised URIs, so an exact prefix leaves no room for user info, ports or
  // other hosts.
  return uri.starts_with(asset_origin) && uri.substr(asset_origin.size()).starts_with('/');
}

Result<PageMessage> parse_page_message(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return failure("invalid message from the page");
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return failure("invalid message from the page: no command name");
  // A message without args gets an empty object, so a parsed message always carries an object.
  PageMessage message{cmd->get<std::string>(), Json::object()};
  auto args = value->find("args");
  if (args != value->end()) {
    if (!args->is_object())
      return failure("invalid arguments for command " + message.command + ": expected an object");
    message.args = *args;
  }
  return message;
}

std::string reply_text(const Result<OrderedJson>& result) {
  OrderedJson envelope = OrderedJson::object();
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = *result;
  } else {
    // error is inserted before ok, and OrderedJson keeps that order in the output text.
    envelope["error"] = result.error();
    envelope["ok"] = false;
  }
  return dump_json(envelope);
}

std::string event_script(std::string_view event, const Json& payload) {
  // The event name is JSON-encoded, so quotes in it are escaped. The leading && guard makes the
  // script do nothing when the page global is absent.
  return "window.__OSTRAND__&&window.__OSTRAND__._dispatch(" + dump_json(Json(std::string(event))) + "," +
         dump_json(payload) + ");";
}

}  // namespace ostrand::shell::gtk
