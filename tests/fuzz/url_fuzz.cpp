// The URL parser and origin: a parsed URL's text is ASCII, reads back as itself, and keeps its
// origin; special schemes' origins are their scheme, host and non-default port.

#include <cstdint>

#include "common/text.h"
#include "common/url.h"
#include "fuzz_support.h"

namespace {

// Default ports of the special schemes that have one; any other scheme gets none here, so it falls
// to the opaque-origin check below unless it is blob.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Accepts only an ASCII lower-case letter followed by lower-case letters, digits, '+', '-' or '.';
// so "a1+" passes while "A1", "1a" and an empty scheme fail.
bool scheme_ok(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

// Inputs the parser rejects end the run at once; every accepted one must be valid UTF-8, have a
// lower-case scheme and serialise to printable ASCII only.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = ostrand::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  const std::string origin = url->origin();
  const std::string where = fuzz::shown(input) + " -> " + fuzz::shown(href);

  FUZZ_CHECK(ostrand::is_valid_utf8(input), "accepted invalid UTF-8: " + fuzz::shown(input));
  FUZZ_CHECK(scheme_ok(url->scheme), "scheme not in its lower-case form: " + where);
  for (unsigned char c : href) FUZZ_CHECK(c >= 0x20 && c < 0x7F, "serialised URL holds a byte outside printable ASCII: " + where);

  // Reparsing the serialised text must give the same text and origin back.
  const auto again = ostrand::parse_url(href);
  FUZZ_CHECK(again.has_value(), "serialised URL does not parse: " + where);
  FUZZ_CHECK(again->href() == href, "serialised URL is not stable: " + where + " -> " + fuzz::shown(again->href()));
  FUZZ_CHECK(again->origin() == origin, "origin changed on reparsing: " + where);

  if (const auto port = default_port(url->scheme)) {
    FUZZ_CHECK(url->host.has_value() && !url->host->empty(), "special URL without a host: " + where);
    FUZZ_CHECK(url->port != port, "default port kept: " + where);
    std::string want = url->scheme + "://" + *url->host;
    if (url->port) want += ":" + std::to_string(*url->port);
    FUZZ_CHECK(origin == want, "origin " + fuzz::shown(origin) + " of " + where);
  } else if (url->scheme != "blob") {
    FUZZ_CHECK(origin == "null", "opaque origin not \"null\": " + where);
  }
  return 0;
}
