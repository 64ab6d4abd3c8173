#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrand {

// Far above any file of ours that read_file is for (control.json, agent.json, mcp.json, tray.json).
inline constexpr std::size_t kSmallFileLimit = 4u << 20;

// The whole file as bytes; none when it cannot be opened or read, is not a regular file (links
// followed), or holds more than kSmallFileLimit bytes.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes to a temporary file beside the target, then renames it over the target, so a reader
// sees either the old content or the new, never a part.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrand
