#include "hook/hook_relay.h"

#include <algorithm>
#include <chrono>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "hook/agent_endpoint.h"
#include "hook/std_io.h"
#include "platform/platform.h"

namespace ostrand::hook {
namespace {

constexpr auto kStdinDeadline = std::chrono::seconds(5);

}  // namespace

std::optional<std::size_t> find_hook_argument(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == kHookWord) return i;
  return std::nullopt;
}

std::string read_stdin_with_timeout() {
  if (platform::stdin_is_terminal()) return {};
  // Each piece is waited for no later than the deadline. On Linux the wait is on this thread: a
  // second thread costs a short run a hand-over between threads, which a busy machine makes
  // slow. (A Windows pipe cannot be waited on, so there the platform reads on a thread of its own.)
  const auto deadline = std::chrono::steady_clock::now() + kStdinDeadline;
  std::string data;
  data.reserve(std::max<std::size_t>(stdin_size_hint() + 1, 64 * 1024));
  for (bool more = true; more;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_for_stdin(static_cast<int>(left))) return {};  // nothing complete in time
    if (data.size() == data.capacity()) data.reserve(data.capacity() * 2);
    const std::size_t used = data.size();
    data.resize_and_overwrite(data.capacity(), [&](char* p, std::size_t n) {
      const auto got = read_stdin(p + used, n - used);
      more = got.kind == StdinChunk::Kind::data;  // the end, or an error: keep what came
      return used + (more ? got.size : 0);
    });
  }
  // Valid input, nearly always, is its own decoding: keep the buffer rather than copy it.
  if (is_valid_utf8(data)) return data;
  return decode_utf8_lossy(data);
}

bool is_owned_session() {
  const auto value = environment_variable("OSTRAND_OWNED");
  return value && is_valid_utf8(*value) && *value == "1";
}

std::uint32_t event_timeout_seconds(std::string_view event) {
  if (event == "PermissionRequest" || event == kStopRewake) return 1850;
  if (event == "SessionEnd") return 2;
  return 3;
}

std::string post_hook_event(std::string_view event, std::string_view input, const std::filesystem::path& control_path,
                            bool owned) {
  // The request is written straight from the input, keys sorted: "event", "owned", "payload".
  std::string body = "{\"event\":" + dump_json(Json(std::string(event)));
  if (owned) body += ",\"owned\":true";
  body += ",\"payload\":";
  body.reserve(body.size() + input.size() + input.size() / 16 + 2);
  if (!append_sorted_json(input, body, true)) return {};
  body += '}';
  if (event.empty()) return {};
  const auto control = read_file(control_path);
  if (!control) return {};
  const auto endpoint = read_control_file(*control);
  if (!endpoint) return {};

  auto answer = post_json(endpoint->port, kHookPath, endpoint->token, std::move(body), event_timeout_seconds(event));
  if (!answer) return {};
  const auto parsed = parse_json(*answer);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(*answer);
}

HookOutput hook_output(std::string_view event, std::string_view answer) {
  if (event != kStopRewake) return HookOutput{std::string(answer), {}, 0};
  const auto parsed = parse_json(answer);
  if (!parsed || !parsed->is_object()) return {};
  const auto prompt = parsed->find("prompt");
  if (prompt == parsed->end() || !prompt->is_string() || prompt->get_ref<const std::string&>().empty()) return {};
  return HookOutput{{}, std::string(kPhonePrefix) + prompt->get<std::string>(), 2};
}

// Raw writes reach the handle at once; there is no buffer of our own left to flush.
bool write_stderr(std::string_view text) { return write_standard(StdStream::err, text); }
bool write_stdout(std::string_view text) { return write_standard(StdStream::out, text); }

int run_hook_relay(std::span<const std::string> args) {
  std::string event;
  if (const auto at = find_hook_argument(args); at && *at + 1 < args.size()) event = args[*at + 1];
  const std::string input = read_stdin_with_timeout();
  const bool owned = is_owned_session();
  const auto control_path = data_dir() / "control.json";
  const std::string answer = post_hook_event(event, input, control_path, owned);
  const HookOutput output = hook_output(event, answer);

  bool written = true;
  if (!output.stderr_text.empty()) {
    written = write_stderr(output.stderr_text);
  } else if (!output.stdout_text.empty()) {
    written = write_stdout(output.stdout_text);
  }
  return written ? output.exit_code : 0;
}

}  // namespace ostrand::hook
