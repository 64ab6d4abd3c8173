// Both readers of the agent's control.json: the tray's (object or [port, token, pid], pid
// checked by type) and the hook's (object only, port from 1, a non-empty token, a numeric pid
// that must be alive). They read one value, so where their rules meet they must agree.

#include <cstdint>

#include "common/json.h"
#include "fuzz_support.h"
#include "hook/agent_endpoint.h"
#include "tray/local_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string where = fuzz::shown(bytes);

  const auto tray = ostrand::tray::parse_control(bytes);
  int alive_calls = 0;
  const auto hook = ostrand::hook::read_control_file(bytes, [&](std::uint32_t pid) {
    ++alive_calls;
    return pid % 2 == 1;  // a liveness test that needs no particular process
  });
  FUZZ_CHECK(alive_calls <= 1, "liveness asked more than once");

  // Trailing bytes after the value, a NUL among them, make the file invalid for both.
  if (tray || hook)
    FUZZ_CHECK(!fuzz::has_non_json_control(bytes), "control file with a raw control character accepted: " + where);

  if (hook) {
    FUZZ_CHECK(hook->port >= 1 && !hook->token.empty(), "hook accepted port 0 or an empty token: " + where);
  }

  const auto value = ostrand::parse_json(bytes);
  const bool object = value && value->is_object();
  if (!object) {
    FUZZ_CHECK(!hook, "hook accepted a control file that is no JSON object: " + where);
    return 0;
  }
  const bool unique_names = ostrand::parse_json(bytes, {.reject_duplicate_names = true}).has_value();
  const bool has_pid = value->contains("pid");

  if (!unique_names) FUZZ_CHECK(!tray, "tray accepted repeated member names: " + where);
  // Without a pid and with unique names the two rules differ only in port 0 and an empty token.
  if (unique_names && !has_pid) {
    if (hook) {
      FUZZ_CHECK(tray && tray->port == hook->port && tray->token == hook->token && !tray->pid,
                  "hook accepted what the tray refused or read otherwise: " + where);
    }
    if (tray && tray->port >= 1 && !tray->token.empty()) {
      FUZZ_CHECK(hook.has_value(), "tray accepted what the hook refused: " + where);
    }
  }
  if (tray && has_pid && !(*value)["pid"].is_null()) {
    FUZZ_CHECK(tray->pid.has_value(), "tray dropped a pid it accepted: " + where);
  }
  return 0;
}
