#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

// The page's road to the agent's local HTTP interface.
namespace ostrand::tray {

// Command `api`: one call through api_request. While the agent is down, the three AI-settings
// requests are answered by the command line instead. A success whose method is not exactly "GET"
// wakes the refresher before the answer. Blocks: call it off the event loop.
Result<Json> api(shell::App& app, const std::string& method, const std::string& path, const std::optional<Json>& body);

// The command-line arguments that stand in for this request, or none when it has no fallback.
std::optional<std::vector<std::string>> ai_cli_fallback_args(std::string_view method, std::string_view path,
                                                             const std::optional<Json>& body);
// Runs them; "daemon-down" unless the run gives an answer.
Result<Json> ai_cli_fallback(const std::vector<std::string>& args);

// Command `local_status`: {"daemonRunning","deviceId","loggedIn","webOrigin"}. Blocks for at most
// one HTTP call; never fails.
Json local_status();

}  // namespace ostrand::tray
