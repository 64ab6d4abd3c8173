#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

// The page's link, log and folder commands.
namespace ostrand::tray {

inline constexpr char kLinkRefused[] = "That link isn't one Ostrand opens.";
inline constexpr char kDashboardPath[] = "/dashboard";
inline constexpr std::size_t kLogTail = 65536;

// Fixed pages outside the service that the page's built-in tables link to, admitted by exact
// match: the providers' API-key pages and the command-line agents' install pages. The page's
// tables must name exactly these (link_commands_test.cpp compares them).
struct OutsidePage {
  std::string_view what;
  std::string_view url;
};
inline constexpr std::array<OutsidePage, 8> OUTSIDE_PAGES = {{
    {"anthropic keyUrl", "https://console.anthropic.com/settings/keys"},
    {"openrouter keyUrl", "https://openrouter.ai/keys"},
    {"deepseek keyUrl", "https://platform.deepseek.com/api_keys"},
    {"moonshot keyUrl", "https://platform.moonshot.ai/console/api-keys"},
    {"claude-code installUrl", "https://docs.anthropic.com/en/docs/claude-code/overview"},
    {"antigravity-cli installUrl", "https://antigravity.google/docs"},
    {"codex-cli installUrl", "https://github.com/openai/codex"},
    {"copilot-cli installUrl", "https://docs.github.com/en/copilot/how-tos/set-up/install-copilot-cli"},
}};

// The link rules alone: a streamed run's link, an outside page, the service's own origin, or a
// preview link of this device's tunnel.
bool link_allowed(std::string_view url);

// Command `open_url`: null, kLinkRefused, or the opener's error text. The text opened is the
// one given, not a normalised form.
Result<Json> open_url(shell::App& app, const std::string& url);

// The service origin of agent.json's "apiUrl" (SERVICE_ORIGIN when it names none, or only an
// opaque origin) followed by "/dashboard".
std::string web_editor_url();
// Command `open_web_editor`: null or the opener's error text.
Result<Json> open_web_editor(shell::App& app);

// Command `read_log_file`: the tail of daemon.log; "" on any failure.
std::string read_log_file();
// The tail of an open file: its last kLogTail bytes, without the line the cut starts in. With no
// length, the file is read through while only the last kLogTail bytes are kept.
std::string read_log_tail(int fd, std::optional<std::uint64_t> length);

// Command `app_mode_get`: "agent", "full" or null.
Json app_mode_get(shell::App& app);

// Command `pick_folder`: blocks until the dialog closes (call it off the event loop). The dialog
// starts in `start` only when that names an existing folder; null when cancelled.
Result<Json> pick_folder(shell::App& app, const std::optional<std::string>& start);

}  // namespace ostrand::tray
