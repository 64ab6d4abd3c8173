#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "tray/cli_runner.h"

// The page's two ways to run the agent's command line: `cli` to its end, `cli_spawn` streamed
// line by line as events.
namespace ostrand::tray {

inline constexpr char kCliOutputEvent[] = "cli-output";
inline constexpr char kCliExitEvent[] = "cli-exit";
inline constexpr std::size_t kCliReadBuffer = 8192;

// Every web link printed by a streamed run; only grows, so open_url keeps admitting a sign-in
// link for the whole run of the program.
struct AllowedLinks {
  std::mutex mutex;
  std::vector<std::string> links;
};
AllowedLinks& ALLOWED_LINKS();
// Appends each White_Space-separated word of the line that begins with "https://" or "http://".
void add_allowed_links(std::string_view line);
// Whether the text equals a listed link byte for byte.
bool is_allowed_link(std::string_view url);

// The runner's work, for the blocking pool.
Result<CliResult> cli_blocking(const std::vector<std::string>& args);

// Command `cli`: blocks for the whole run (call it off the event loop), wakes the refresher
// whatever the outcome, then answers {"code","stdout","stderr"} in that order, or the error text.
Result<OrderedJson> cli(shell::App& app, const std::vector<std::string>& args);

// Command `cli_spawn`: starts the child, its two readers and its waiter, and answers null; the
// output follows as "cli-output" events, then one "cli-exit". Returns at once.
Result<Json> cli_spawn(shell::App& app, const std::vector<std::string>& args);

// A reader thread for one output pipe (it owns and closes the descriptor).
std::thread spawn_output_reader(shell::App& app, int fd, std::string stream);
// The reader's body: lines at LF, decoded, right-trimmed, links noted before each emit.
void pump_cli_output(shell::App& app, int fd, const std::string& stream);
// The waiter's body: the child's end, then both readers, then "cli-exit", then a refresh.
void wait_cli_exit(shell::App& app, platform::Child child, std::thread out_reader, std::thread err_reader);

// One wake-up for the state refresher.
void wake_refresher(shell::App& app);

namespace testing {
// Replaces wake_refresher's effect (default: request_refresh). Empty restores the default.
void set_refresh_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace ostrand::tray
