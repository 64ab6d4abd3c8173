#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

// The native half of the page bridge (page_bridge.h holds the page half).
namespace ostrand::shell::gtk {

// Pages come only from this origin; the web view serves the scheme from the asset table.
inline constexpr std::string_view asset_scheme = "ostrand";
inline constexpr std::string_view asset_origin = "ostrand://localhost";

// "index.html#signin" -> "ostrand://localhost/index.html#signin".
std::string page_url(std::string_view asset_url);

// True for a URI of our own assets; the check behind both navigation and commands.
bool is_own_page(std::string_view uri);

struct PageMessage {
  std::string command;
  Json args;  // an object
};

// The text a page posts: {"cmd": name, "args": object}. A failure is the text to reject with.
Result<PageMessage> parse_page_message(std::string_view text);

// The reply envelope, {"ok":true,"value":v} or {"ok":false,"error":text}, as text.
std::string reply_text(const Result<OrderedJson>& result);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace ostrand::shell::gtk
