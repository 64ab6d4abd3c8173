#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrand {

// Failures travel as values carrying the exact text the user or the page sees.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> failure(std::string text) { return std::unexpected<std::string>(std::move(text)); }

// A broken invariant: write the message to stderr and end the process at once.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ostrand
