#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ostrand {

// Generic values: objects keep their keys sorted, so written maps come out in sorted order.
using Json = nlohmann::json;
// Records with fixed fields: members are written in insertion order.
using OrderedJson = nlohmann::ordered_json;

struct JsonReadOptions {
  // Only the outermost object's member names are checked; nested values are ordinary JSON.
  bool reject_duplicate_names = false;
  // Deeper input is refused, so nothing read can exhaust the stack when written out again.
  std::size_t max_depth = 256;
};

// Reads exactly one JSON value; JSON white space may surround it. A leading byte-order mark,
// trailing text, an empty input or invalid UTF-8 in strings is an error whose text describes it.
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// A value read down to a depth cap, from text that is checked whole however deep it nests.
struct ShallowJson {
  // Containers below the cap are left out of it: an array has fewer elements, an object fewer members.
  Json value;
  // The outermost object's member names whose values lost something that way (the outermost
  // name only, so {"a":{"b":[[...]]}} names "a").
  std::set<std::string> cut;
};

// Like parse_json (same errors, bar the depth), for text that is used as it came and of which only
// the upper levels are looked at. The check of the deep part takes no stack.
Result<ShallowJson> parse_json_shallow(std::string_view text, std::size_t max_depth = 256);
// Appends to `out` what dump_json(parse_json(text)) gives, or answers false (with `out` as it
// was) where parse_json fails; with `object_only`, a value other than an object fails too. It
// builds no Json value: a string without escapes is copied straight from the text, so a large
// document costs little more than one pass over it.
bool append_sorted_json(std::string_view text, std::string& out, bool object_only = false);

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

}  // namespace ostrand
