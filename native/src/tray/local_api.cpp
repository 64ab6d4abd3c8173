/*
 * Locates the agent's data folder, reads its agent.json and control.json, and turns one tray
 * request into an HTTP call to the agent. api_request checks the path, reads control.json through
 * parse_control, checks any recorded pid with agent_process_alive, and only then sends a request
 * that carries the token as a bearer header. Answers become JSON values or failure texts: an empty
 * or unreadable body reads as null, and an error status prefers the body's "error" string. Each
 * call rereads the files, so nothing is kept between calls.
 */
#include "tray/local_api.h"

#include "common/files.h"
#include "common/http.h"
#include "common/text.h"
#include "platform/platform.h"
#include "tray/texts.h"

namespace ostrand::tray {

std::filesystem::path data_dir() {
  // With no profile folder the path is relative, so every read resolves it against the working
  // folder current at that moment.
  if (auto profile = platform::profile_dir()) return *profile / ".ostrand";
  return ".ostrand";
}

namespace {

// Upper bound for agent_process_alive, the top of the unsigned 32-bit range; 4294967296 is refused
// before the platform is asked.
constexpr std::int64_t kMaxPid = 4294967295LL;

// Only JSON integers that fit int64 pass. Floats such as 1.0 or 1e3, and unsigned values above
// INT64_MAX such as 9223372036854775808, give none.
std::optional<std::int64_t> as_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// Shared by both file shapes. The port must be an integer from 0 to 65535 and the token a string.
// A missing or null pid leaves pid empty, but a pid that is present and not an int64 rejects the
// whole file. The pid's range is left to agent_process_alive, so -1 parses here.
std::optional<Control> control_from(const Json& port, const Json& token, const Json* pid) {
  const auto p = as_int64(port);
  if (!p || *p < 0 || *p > 65535 || !token.is_string()) return std::nullopt;
  Control c{static_cast<std::uint16_t>(*p), token.get<std::string>(), std::nullopt};
  if (pid && !pid->is_null()) {
    c.pid = as_int64(*pid);
    if (!c.pid) return std::nullopt;
  }
  return c;
}

std::optional<Json> read_agent_file() {
  const auto bytes = read_file(data_dir() / "agent.json");
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<Control> parse_control(std::string_view bytes) {
  // Duplicate member names reject the file, so two "port" keys can never disagree.
  const auto value = parse_json(bytes, {.reject_duplicate_names = true});
  if (!value) return std::nullopt;
  // The array shape is positional, [port, token, pid], and needs exactly three entries; the pid
  // may be null.
  if (value->is_array()) {
    if (value->size() != 3) return std::nullopt;
    return control_from((*value)[0], (*value)[1], &(*value)[2]);
  }
  if (!value->is_object()) return std::nullopt;
  const auto port = value->find("port");
  const auto token = value->find("token");
  // Port and token are required, names are case-sensitive, and unknown keys are ignored.
  if (port == value->end() || token == value->end()) return std::nullopt;
  const auto pid = value->find("pid");
  return control_from(*port, *token, pid == value->end() ? nullptr : &*pid);
}

std::optional<std::string> read_device_id() {
  const auto agent = read_agent_file();
  if (!agent) return std::nullopt;
  const auto it = agent->find("deviceId");
  // An empty string counts as absent.
  if (it == agent->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Url> read_api_url() {
  const auto agent = read_agent_file();
  if (!agent) return std::nullopt;
  const auto it = agent->find("apiUrl");
  if (it == agent->end() || !it->is_string()) return std::nullopt;
  return parse_url(it->get_ref<const std::string&>());
}

// The range test runs first, so 0, negatives and values past kMaxPid count as dead without a
// platform call.
bool agent_process_alive(std::int64_t pid) { return pid >= 1 && pid <= kMaxPid && platform::process_alive(pid); }

Result<Json> api_request(std::string_view method, std::string_view path, const std::optional<Json>& body,
                         std::chrono::milliseconds timeout) {
  // The path is checked before any file is read, so a bad path reports itself even when no agent
  // runs.
  if (path.size() < 5 || !path.starts_with("/api/")) return failure("bad path " + std::string(path));
  // The prefix alone does not keep a request inside "/api/" once a client resolves dot segments;
  // ours sends the path as given, and refuses what cannot travel as a request target.
  if (has_control_char(path) || path.find(' ') != std::string_view::npos) return failure("bad path " + std::string(path));

  const auto bytes = read_file(data_dir() / "control.json");
  if (!bytes) return failure(kDaemonDown);
  const auto control = parse_control(*bytes);
  if (!control) return failure(kDaemonDown);
  // A dead recorded pid turns a stale control.json into the daemon-down text. With no pid, the
  // call goes ahead on the file alone.
  if (control->pid && !agent_process_alive(*control->pid)) return failure(kDaemonDown);

  // The method is checked only after control.json passes, so DELETE with no agent reports
  // daemon-down. Matching is case-sensitive.
  if (method != "GET" && method != "POST") return failure("unsupported method " + std::string(method));
  // A control character in the token would break the header line, so the call fails before
  // sending, with a text other than daemon-down.
  if (has_control_char(control->token)) return failure("the agent's token in control.json is not a valid header value");

  HttpRequest request;
  request.method = std::string(method);
  request.port = control->port;
  request.path = std::string(path);
  request.timeout = timeout;
  request.headers.emplace_back("Authorization", "Bearer " + control->token);
  // Only a POST with a body gets a Content-Type and a payload; a body given with GET is dropped.
  if (method == "POST" && body) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    request.body = dump_json(*body);
  }

  // Port 0 is no listening agent; connecting would fail anyway, but not with a clear word.
  if (control->port == 0) return failure(kDaemonDown);

  auto [answer, fault] = http_call(request);
  if (fault) {
    switch (fault->kind) {
      case HttpFailureKind::unreachable:
        return failure(kDaemonDown);
      case HttpFailureKind::timed_out:
        return failure(kAgentTimedOut);
      case HttpFailureKind::other:
        return failure(fault->message);
    }
  }
  // An incomplete or non-UTF-8 body is read as empty. A 2xx answer cut off after its head
  // therefore still succeeds as null, and an error status falls back to "HTTP <status>".
  std::string text = answer->body_complete && is_valid_utf8(answer->body) ? std::move(answer->body) : std::string();
  const std::string_view trimmed = trim_white_space(text);
  if (answer->status < 400) {
    if (trimmed.empty()) return Json(nullptr);
    auto value = parse_json(text);
    if (!value) return failure(value.error());
    return std::move(*value);
  }
  // For an error status, a non-empty "error" string becomes the text as is. Otherwise the text is
  // the status plus the trimmed body, e.g. 502 with "Bad gateway\n" gives "HTTP 502: Bad gateway".
  if (auto value = parse_json(text); value && value->is_object()) {
    const auto it = value->find("error");
    if (it != value->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return failure(it->get<std::string>());
  }
  const std::string status = "HTTP " + std::to_string(answer->status);
  return failure(trimmed.empty() ? status : status + ": " + std::string(trimmed));
}

}  // namespace ostrand::tray
