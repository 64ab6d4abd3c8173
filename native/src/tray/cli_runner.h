#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"

// Every run of the agent's command-line interface goes through here: the allow-list decides what
// runs, whatever the caller (the page included) asks for.
namespace ostrand::tray {

inline constexpr char kNotAllowed[] = "That command isn't one Ostrand runs from here.";

#ifdef _WIN32
inline constexpr char kNodeExecutable[] = "node.exe";
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr char kNodeExecutable[] = "node";
inline constexpr char kPathListSeparator = ':';
#endif

// Where the set-up installs the agent script and Node.js.
std::filesystem::path default_cli_entry();   // data folder / bin / ostrand.mjs
std::filesystem::path runtime_node_path();   // data folder / runtime / node(.exe)

// One completed run. Written as JSON by cli_result_json, fields in this order.
struct CliResult {
  // The exit code. A child ended by a signal reports -(128 + signal): negative like a Windows
  // crash code, and never -1, which the streamed runs use for "no code".
  std::int32_t code = 0;
  std::string stdout_text;  // UTF-8, invalid sequences replaced, nothing trimmed
  std::string stderr_text;
};

// {"code":…,"stdout":…,"stderr":…}
OrderedJson cli_result_json(const CliResult& result);

// The allow-list alone: success, or kNotAllowed. Touches no file.
Result<void> check_cli_args(const std::vector<std::string>& args);

// PATH pieces in order: split at `separator`, trimmed of white space then of double quotes,
// empty pieces dropped. None when the value is not valid UTF-8.
std::optional<std::vector<std::string>> split_search_path(std::string_view value, char separator);

// OSTRAND_NODE (unchecked), else the data folder's runtime node, else the first PATH hit.
std::optional<std::filesystem::path> find_node();

// The unstarted child: node, [--experimental-strip-types], entry, args; FORCE_COLOR=0; stdin on
// the null device, outputs on pipes. A missing agent script starts the runtime set-up on a thread
// of its own and fails with "cli-missing"; no node fails with "node-missing".
Result<platform::ProcessSpec> build_cli_command(const std::vector<std::string>& args);

// Runs the built command to its end, both pipes drained together. No time limit.
Result<CliResult> run_cli(const std::vector<std::string>& args);

namespace testing {
// Replaces how build_cli_command starts the runtime set-up (default: a detached thread running
// ensure_runtime_thread). Passing an empty function restores the default.
void set_setup_starter(std::function<void()> starter);
}  // namespace testing

}  // namespace ostrand::tray
