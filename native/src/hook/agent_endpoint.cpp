/*
 * Locates the agent's data folder, reads the control file that names the agent's port and token,
 * and sends one authenticated JSON POST to that port. read_control_file first checks an optional
 * pid for liveness and then validates port and token, so a file whose process has ended is
 * refused. integer_in is the shared range check: it turns any non-integer or out-of-range number
 * into none. post_json builds the request and passes on only a complete 2xx body that is valid
 * UTF-8, giving none for every other outcome.
 */
#include "hook/agent_endpoint.h"

#include "common/http.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"

namespace ostrand::hook {
namespace {

// The value of a JSON integer within [lo, hi]; floats (8080.0, 8.08e3) are never integers here.
std::optional<std::uint64_t> integer_in(const Json& v, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t n;
  if (v.is_number_unsigned()) {
    n = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    // A negative value is refused before the unsigned cast, so the range check below never depends
    // on wrap-around.
    if (s < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(s);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

}  // namespace

std::filesystem::path data_dir() {
  if (auto profile = platform::profile_dir()) return *profile / ".ostrand";
  return ".ostrand";
}

bool agent_process_alive(std::uint32_t pid) { return pid != 0 && platform::process_alive(pid); }

std::optional<AgentEndpoint> read_control_file(std::string_view bytes, const std::function<bool(std::uint32_t)>& alive) {
  const auto value = parse_json(bytes);
  if (!value || !value->is_object()) return std::nullopt;

  // A pid that is absent or not a JSON number skips the liveness test. A numeric pid must be an
  // integer in 1..4294967295 and must pass `alive`. Because this comes before the port, the
  // callback is asked even when the port turns out to be bad.
  if (const auto pid = value->find("pid"); pid != value->end() && pid->is_number()) {
    const auto id = integer_in(*pid, 1, 4294967295ULL);
    if (!id || !alive(static_cast<std::uint32_t>(*id))) return std::nullopt;
  }
  const auto port = value->find("port");
  if (port == value->end()) return std::nullopt;
  const auto port_number = integer_in(*port, 1, 65535);
  if (!port_number) return std::nullopt;

  const auto token = value->find("token");
  if (token == value->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) return std::nullopt;
  // The narrowing cast is exact because integer_in has already capped the port at 65535.
  return AgentEndpoint{token->get<std::string>(), static_cast<std::uint16_t>(*port_number)};
}

std::optional<std::string> post_json(std::uint16_t port, std::string_view path, std::string_view token,
                                     std::string body, std::uint32_t timeout_seconds) {
  HttpRequest request;
  request.method = "POST";
  request.port = port;
  request.path = std::string(path);
  // The client refuses a value holding a control character, so a token cannot inject headers.
  request.headers = {{"Authorization", "Bearer " + std::string(token)}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(timeout_seconds);

  auto outcome = http_call(request);
  auto& answer = outcome.first;
  // A body that ended short of its declared length, such as 5 of 100 bytes, is not complete, so a
  // truncated answer is never passed on.
  if (!answer || !answer->body_complete) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  if (!is_valid_utf8(answer->body)) return std::nullopt;
  return std::move(answer->body);
}

}  // namespace ostrand::hook
