#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

// What the programs need of the operating system. Each function has one implementation per
// platform (linux/ and win32/); callers never see which.
namespace ostrand::platform {

// The user's profile folder; none when it cannot be found.
std::optional<std::filesystem::path> profile_dir();

// The per-user roaming application-data folder; none when it cannot be found.
std::optional<std::filesystem::path> roaming_app_data_dir();

// The running program's own full path.
Result<std::filesystem::path> own_program_path();

// Whether the process with this id runs. Ids outside 1..4294967295 are never looked up.
bool process_alive(std::int64_t pid);

// The session the program runs in; none when that cannot be learned.
std::optional<std::uint32_t> current_session_id();

// Hands unused memory back to the system.
void trim_working_set();

// Whether standard input is an interactive terminal.
bool stdin_is_terminal();

}  // namespace ostrand::platform

namespace ostrand::platform::testing {
// Makes profile_dir() report failure, as on a machine without a usable profile folder.
void force_profile_dir_failure(bool on);
}  // namespace ostrand::platform::testing
