// The URL parser and origin: a parsed URL's text is ASCII, reads back as itself, and keeps its
// origin; special schemes' origins are their scheme, host and non-default port.

#include <cstdint>

#include "common/text.h"
#include "common/url.h"
#include "fuzz_support.h"

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool scheme_ok(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = ostrand::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  const std::string origin = url->origin();
  const std::string where = fuzz::shown(input) + " -> " + fuzz::shown(href);

  fuzz::check(ostrand::is_valid_utf8(input), "accepted invalid UTF-8: " + fuzz::shown(input));
  fuzz::check(scheme_ok(url->scheme), "scheme not in its lower-case form: " + where);
  for (unsigned char c : href) fuzz::check(c >= 0x20 && c < 0x7F, "serialised URL holds a byte outside printable ASCII: " + where);

  const auto again = ostrand::parse_url(href);
  fuzz::check(again.has_value(), "serialised URL does not parse: " + where);
  fuzz::check(again->href() == href, "serialised URL is not stable: " + where + " -> " + fuzz::shown(again->href()));
  fuzz::check(again->origin() == origin, "origin changed on reparsing: " + where);

  if (const auto port = default_port(url->scheme)) {
    fuzz::check(url->host.has_value() && !url->host->empty(), "special URL without a host: " + where);
    fuzz::check(url->port != port, "default port kept: " + where);
    std::string want = url->scheme + "://" + *url->host;
    if (url->port) want += ":" + std::to_string(*url->port);
    fuzz::check(origin == want, "origin " + fuzz::shown(origin) + " of " + where);
  } else if (url->scheme != "blob") {
    fuzz::check(origin == "null", "opaque origin not \"null\": " + where);
  }
  return 0;
}
