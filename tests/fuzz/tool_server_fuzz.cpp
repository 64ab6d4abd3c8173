// The tool server's handling of one line, once with the agent down (no control file) and once
// up (a loopback agent that answers with bytes from the input). A valid line is forwarded
// exactly as received; a request gets exactly one line back, the agent's when it is a JSON
// object and the local answer with the request's id otherwise; anything else gets nothing.
//
// Input: the line, then optionally 0xFF and the agent's answer body (0xFF is no byte of a UTF-8
// line), so a bare line is an input too.

#include <cstdint>
#include <limits>

#include "common/json.h"
#include "fuzz_support.h"
#include "hook/tool_server.h"

namespace {

using ostrand::Json;

struct Folders {
  std::filesystem::path down, up;
  fuzz::LoopbackServer* agent;
};

const Folders& folders() {
  static const Folders f = [] {
    Folders x{fuzz::scratch_dir() / "down", fuzz::scratch_dir() / "up", new fuzz::LoopbackServer()};
    std::filesystem::create_directories(x.down);
    std::filesystem::create_directories(x.up);
    fuzz::write_text(x.up / "control.json", "{\"port\":" + std::to_string(x.agent->port()) + ",\"token\":\"fuzz\"}");
    fuzz::write_text(x.up / "mcp.json", "{\"token\":\"" + std::string(64, 'a') + "\"}");
    return x;
  }();
  return f;
}

std::string one_line(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)folders();
  return 0;
}

namespace {

void one_run(std::string_view rest, bool up) {
  const auto cut = rest.find('\xFF');
  const std::string line(rest.substr(0, cut));
  const std::string agent_body = cut == std::string_view::npos ? std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}")
                                                               : std::string(rest.substr(cut + 1));
  const auto& f = folders();
  if (up)
    f.agent->set_answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(agent_body.size()) + "\r\n\r\n" +
                        agent_body);

  auto output = std::make_shared<ostrand::hook::McpOutput>();
  std::vector<std::string> written;
  output->write = [&](std::string_view text) {
    written.emplace_back(text);
    return true;
  };
  ostrand::hook::handle_mcp_message({up ? f.up : f.down, line, output});
  const auto forwarded = up ? f.agent->finish() : std::vector<std::string>{};

  const std::string where = fuzz::shown(line) + (up ? " (agent answers " + fuzz::shown(agent_body) + ")" : " (agent down)");
  // Whether the line is JSON at all: no depth cap here, the cap is the reader's own business.
  const auto message = ostrand::parse_json(line, {.max_depth = std::numeric_limits<std::size_t>::max()});
  const bool valid = message && !fuzz::has_non_json_control(line);
  const Json* id = nullptr;
  bool request = false;
  if (valid && message->is_object()) {
    if (const auto it = message->find("id"); it != message->end()) id = &*it;
    const auto method = message->find("method");
    request = id && method != message->end() && method->is_string();
  }

  FUZZ_CHECK(written.size() <= 1, "more than one line written for " + where);
  for (const auto& w : written)
    FUZZ_CHECK(w.ends_with('\n') && w.find_first_of("\r\n") == w.size() - 1, "a broken output line for " + where);
  if (up) {
    FUZZ_CHECK(forwarded.size() == (valid ? 1u : 0u), (valid ? "valid line not forwarded: " : "invalid line forwarded: ") + where);
    if (!forwarded.empty()) FUZZ_CHECK(forwarded[0] == line, "forwarded another text than " + where);
  }
  if (!request) {
    FUZZ_CHECK(written.empty(), "answered a line that is no request: " + where);
    return;
  }
  FUZZ_CHECK(written.size() == 1, "request left unanswered: " + where);
  const std::string_view out = std::string_view(written[0]).substr(0, written[0].size() - 1);
  const auto agent_answer = ostrand::parse_json(agent_body);
  if (up && agent_answer && agent_answer->is_object()) {
    FUZZ_CHECK(out == one_line(agent_body), "the agent's answer was not passed on: " + where);
    return;
  }
  const auto local = ostrand::parse_json(out, {.max_depth = std::numeric_limits<std::size_t>::max()});
  FUZZ_CHECK(local && local->is_object(), "local answer is not a JSON object: " + fuzz::shown(out));
  FUZZ_CHECK(local->value("jsonrpc", "") == "2.0", "local answer without jsonrpc 2.0: " + fuzz::shown(out));
  FUZZ_CHECK(local->contains("id") && (*local)["id"] == *id, "local answer with another id: " + fuzz::shown(out));
  FUZZ_CHECK(local->contains("result") != local->contains("error"), "local answer with neither or both result and error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  one_run(input, false);
  one_run(input, true);
  return 0;
}
