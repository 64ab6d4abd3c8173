/*
 * Routes the page's calls to the agent's local HTTP interface. api sends one request through
 * api_request. When that fails with kDaemonDown and the request is one of the three AI-settings
 * calls, ai_cli_fallback_args maps it to CLI arguments and ai_cli_fallback runs them instead. A
 * successful non-GET call wakes the refresher. local_status combines read_device_id, read_api_url
 * and a probe of /api/state.
 */
#include "tray/agent_commands.h"

#include "common/text.h"
#include "tray/cli_commands.h"
#include "tray/cli_runner.h"
#include "tray/local_api.h"
#include "tray/texts.h"

namespace ostrand::tray {

std::optional<std::vector<std::string>> ai_cli_fallback_args(std::string_view method, std::string_view path,
                                                             const std::optional<Json>& body) {
  // A missing body is sent as {}, so set and validate always get a JSON argument.
  const auto body_text = [&] { return body ? dump_json(*body) : std::string("{}"); };
  // Matching is exact. The method's case, a trailing slash or a query string all mean no fallback,
  // as with "GET /api/ai?x=1".
  if (method == "GET" && path == "/api/ai") return std::vector<std::string>{"ai", "get"};
  if (method == "POST" && path == "/api/ai") return std::vector<std::string>{"ai", "set", body_text()};
  if (method == "POST" && path == "/api/ai/validate") return std::vector<std::string>{"ai", "validate", body_text()};
  return std::nullopt;
}

Result<Json> ai_cli_fallback(const std::vector<std::string>& args) {
  const auto run = run_cli(args);
  // A run that could not start reports the agent as down, the same error as before the fallback.
  if (!run) return failure(kDaemonDown);
  if (run->code == 0) {
    // The whole of stdout must parse as JSON, so text before the JSON fails.
    auto value = parse_json(run->stdout_text);
    if (!value) return failure(kDaemonDown);
    return std::move(*value);
  }
  // Only the three-argument set and validate runs report their stderr, trimmed. A failed get
  // always reads as daemon-down.
  const bool post_row = args.size() == 3;
  if (post_row && !run->stderr_text.empty()) return failure(std::string(trim_white_space(run->stderr_text)));
  return failure(kDaemonDown);
}

Result<Json> api(shell::App& app, const std::string& method, const std::string& path, const std::optional<Json>& body) {
  const bool is_get = method == "GET";
  auto result = api_request(method, path, body);
  if (!result && result.error() == kDaemonDown) {
    if (auto args = ai_cli_fallback_args(method, path, body)) result = ai_cli_fallback(*args);
  }
  // The refresher is woken only after a success, and before the answer is returned.
  if (result && !is_get) wake_refresher(app);
  return result;
}

Json local_status() {
  const auto device = read_device_id();
  const auto api_url = read_api_url();
  // Any answer from /api/state counts as running, whatever its content.
  const bool running = api_request("GET", "/api/state").has_value();
  Json status = Json::object();
  status["daemonRunning"] = running;
  status["deviceId"] = device ? Json(*device) : Json(nullptr);
  // loggedIn follows the device id alone.
  status["loggedIn"] = device.has_value();
  status["webOrigin"] = api_url ? Json(api_url->origin()) : Json(nullptr);
  return status;
}

}  // namespace ostrand::tray
