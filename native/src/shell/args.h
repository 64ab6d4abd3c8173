/*
 * Header-only readers that take one named, typed value out of an Invocation's JSON arguments and
 * return either the value or a failure text built from the command name and key. Each reader first
 * looks the key up through find_argument, then checks the JSON type, and only then converts. The
 * required readers fail with the missing-argument text when the key is absent. The optional
 * readers treat absent and null alike as no value.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

// Readers of a page call's named arguments. A failure is the shell's argument-error text, which
// names the command and the key; the page shows it as it is.
namespace ostrand::shell {

namespace detail {
inline std::string missing_argument(const Invocation& call, std::string_view key) {
  return "missing argument \"" + std::string(key) + "\" for command " + call.command;
}
inline std::string invalid_argument(const Invocation& call, std::string_view key, std::string_view expected) {
  return "invalid argument \"" + std::string(key) + "\" for command " + call.command + ": expected " +
         std::string(expected);
}
inline const Json* find_argument(const Invocation& call, std::string_view key) {
  // Arguments that are not an object yield null here, so every required reader reports them as
  // missing rather than invalid.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  // The pointer refers into call.args and is valid only while that Invocation lives.
  return it == call.args.end() ? nullptr : &*it;
}
}  // namespace detail

inline Result<std::string> arg_text(const Invocation& call, std::string_view key) {
  const Json* v = detail::find_argument(call, key);
  if (!v) return failure(detail::missing_argument(call, key));
  if (!v->is_string()) return failure(detail::invalid_argument(call, key, "a text"));
  return v->get<std::string>();
}

inline Result<bool> arg_bool(const Invocation& call, std::string_view key) {
  const Json* v = detail::find_argument(call, key);
  if (!v) return failure(detail::missing_argument(call, key));
  if (!v->is_boolean()) return failure(detail::invalid_argument(call, key, "true or false"));
  return v->get<bool>();
}

inline Result<std::vector<std::string>> arg_text_list(const Invocation& call, std::string_view key) {
  const Json* v = detail::find_argument(call, key);
  if (!v) return failure(detail::missing_argument(call, key));
  if (!v->is_array()) return failure(detail::invalid_argument(call, key, "a list of texts"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& item : *v) {
    // A single non-text item fails the whole list with the same message a non-list gets, e.g.
    // ["a", 1].
    if (!item.is_string()) return failure(detail::invalid_argument(call, key, "a list of texts"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Absent or null: none.
inline Result<std::optional<std::string>> arg_optional_text(const Invocation& call, std::string_view key) {
  const Json* v = detail::find_argument(call, key);
  // Null is accepted here, while arg_text rejects it as invalid.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return failure(detail::invalid_argument(call, key, "a text or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// Absent or null: none; any other value as it is.
inline std::optional<Json> arg_optional_json(const Invocation& call, std::string_view key) {
  const Json* v = detail::find_argument(call, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace ostrand::shell
