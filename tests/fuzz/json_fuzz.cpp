// The strict JSON reader: what it accepts must be JSON text, and what it builds must survive
// being written out and read again unchanged.

#include <cstdint>
#include <limits>

#include "common/json.h"
#include "fuzz_support.h"

namespace {

using ostrand::Json;

std::size_t depth_of(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_object() || v.is_array())
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return v.is_object() || v.is_array() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = ostrand::parse_json(text);
  const auto unlimited = ostrand::parse_json(text, {.max_depth = std::numeric_limits<std::size_t>::max()});

  if (value) {
    // No JSON text holds a raw control character other than the three white-space ones, and
    // none is empty or starts with a byte-order mark.
    fuzz::check(!fuzz::has_non_json_control(text), "accepted text holding a control character: " + fuzz::shown(text));
    fuzz::check(!text.empty() && !text.starts_with("\xEF\xBB\xBF"), "accepted an empty text or a byte-order mark");
    fuzz::check(depth_of(*value) <= 256, "accepted a value deeper than the cap");

    const std::string written = ostrand::dump_json(*value);
    const auto again = ostrand::parse_json(written);
    fuzz::check(again.has_value(), "own output does not read back: " + fuzz::shown(written));
    fuzz::check(*again == *value, "value changed on the way through its text: " + fuzz::shown(written));
    fuzz::check(ostrand::dump_json(*again) == written, "writing is not stable: " + fuzz::shown(written));

    fuzz::check(unlimited.has_value() && *unlimited == *value, "the depth cap changed a value within it");
  } else if (unlimited) {
    fuzz::check(depth_of(*unlimited) > 256, "refused within the depth cap, accepted without it: " + fuzz::shown(text));
  }

  // The duplicate check refuses only a repeated name of the outermost object.
  const auto strict = ostrand::parse_json(text, {.reject_duplicate_names = true});
  if (strict) {
    fuzz::check(value && *strict == *value, "the duplicate check changed an accepted value");
  } else if (value) {
    fuzz::check(value->is_object(), "the duplicate check refused a value that is no object: " + fuzz::shown(text));
    fuzz::check(strict.error().find("duplicate") != std::string::npos, "duplicate check failed with: " + strict.error());
  }
  return 0;
}
