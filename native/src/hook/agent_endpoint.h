#pragma once
// How the hook program finds the agent and talks to it. Every operation answers a value or
// none and never says why: the callers turn none into silence or a local answer.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand::hook {

struct AgentEndpoint {
  std::string token;
  std::uint16_t port = 0;
};

// <profile>/.ostrand, or a relative .ostrand when the profile folder cannot be found.
std::filesystem::path data_dir();

bool agent_process_alive(std::uint32_t pid);

// control.json as this program accepts it. A "pid" that is not a JSON number is ignored, unlike
// in the tray; `alive` is the liveness test, replaceable so tests need no particular process.
std::optional<AgentEndpoint> read_control_file(std::string_view bytes,
                                               const std::function<bool(std::uint32_t)>& alive = agent_process_alive);

// One POST to http://127.0.0.1:<port><path> with the bearer token, on a fresh connection and
// never through a proxy, bounded by one whole-call time-out. The body of a 2xx answer that is
// valid UTF-8; none for anything else.
std::optional<std::string> post_json(std::uint16_t port, std::string_view path, std::string_view token,
                                     std::string body, std::uint32_t timeout_seconds);

}  // namespace ostrand::hook
