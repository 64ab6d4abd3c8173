#pragma once
// Hook mode: one hook event per run, its JSON on standard input, relayed to the agent; the
// agent's answer becomes the hook's standard output, standard error and exit code.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrand::hook {

inline constexpr std::string_view kHookWord = "hook";
inline constexpr std::string_view kStopRewake = "StopRewake";
inline constexpr std::string_view kPhonePrefix = "From your phone: ";
inline constexpr std::string_view kHookPath = "/api/claude-hook";

// What the run hands back to the hook protocol. (Named with a suffix: `stdout` and `stderr`
// are macros of the C library.)
struct HookOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

std::optional<std::size_t> find_hook_argument(std::span<const std::string> args);

// The whole standard input, lossily decoded; empty for a terminal or when the input has not
// ended within 5 seconds.
std::string read_stdin_with_timeout();

bool is_owned_session();

std::uint32_t event_timeout_seconds(std::string_view event);

// The agent's object answer exactly as received, or empty when there is nothing to pass on.
std::string post_hook_event(std::string_view event, std::string_view input, const std::filesystem::path& control_path,
                            bool owned);

HookOutput hook_output(std::string_view event, std::string_view answer);

bool write_stderr(std::string_view text);
bool write_stdout(std::string_view text);

// Runs one hook event to its end; gives the exit code.
int run_hook_relay(std::span<const std::string> args);

}  // namespace ostrand::hook
