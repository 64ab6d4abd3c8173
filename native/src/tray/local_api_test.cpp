/*
 * Tests the local API against a temporary home folder and a fake loopback agent. They cover which
 * control.json and agent.json contents are accepted, where the data folder falls back to, the
 * order of api_request's checks, how answers and transport failures map to values or texts, and
 * what goes on the wire. TempHome supplies the data folder each test writes into. LoopbackAgent
 * records the requests it receives, so request_count shows whether anything was sent.
 */
#include "tray/local_api.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.h"
#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "platform/platform.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using testkit::LoopbackAgent;
using testkit::Reply;
using testkit::TempHome;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Builds a Reply with the given status and body, leaving every other field at its default.
Reply reply(int status, std::string body = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Each case checks only whether parsing succeeds. Port 0 and pid -1 parse because ranges are
// tested later, in api_request. A byte order mark, trailing text or an embedded NUL each reject
// the bytes.
TEST(ControlFile, AcceptsExactlyTheTwoShapes) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {R"({"port":8080,"token":"t","pid":12})", true},
      {R"({"port":8080,"token":"t"})", true},
      {R"({"port":8080,"token":"t","pid":null})", true},
      {R"({"port":8080,"token":"","version":"1.2","extra":{"a":[1,2]}})", true},
      {R"([8080,"t",null])", true},
      {R"([8080,"t",12])", true},
      {" \t\r\n{\"port\":0,\"token\":\"t\"}\r\n", true},
      {R"({"port":65535,"token":"t","pid":-1})", true},  // the range test comes later
      {R"([8080,"t"])", false},
      {R"([8080,"t",null,1])", false},
      {R"({"port":8080,"port":8081,"token":"t"})", false},
      {R"({"port":8080,"token":"t","x":1,"x":2})", false},
      {R"({"port":8080})", false},
      {R"({"Port":8080,"token":"t"})", false},
      {R"({"port":8080,"token":"t","pid":1.0})", false},
      {R"({"port":8080,"token":"t","pid":"5"})", false},
      {R"({"port":8080,"token":"t","pid":1e3})", false},
      {R"({"port":8080,"token":"t","pid":9223372036854775808})", false},
      {R"({"port":8080.0,"token":"t"})", false},
      {R"({"port":65536,"token":"t"})", false},
      {R"({"port":-1,"token":"t"})", false},
      {R"({"port":"8080","token":"t"})", false},
      {R"({"port":8080,"token":5})", false},
      {"\xEF\xBB\xBF{\"port\":8080,\"token\":\"t\"}", false},
      {R"({"port":8080,"token":"t"} x)", false},
      {R"({"port":8080,"token":"t","x":[1,})", false},
      {"", false},
      {"8080", false},
      {"{\"port\":8080,\"token\":\"t\"}\0garbage"s, false},
      {"[8080,\"t\",null]\0"s, false},
  };
  // SCOPED_TRACE prints the case's bytes when an expectation fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(parse_control(c.bytes).has_value(), c.ok);
  }
  // The positional array maps to port, token and pid in that order.
  const auto full = parse_control(R"([8080,"tok",42])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->port, 8080);
  EXPECT_EQ(full->token, "tok");
  EXPECT_EQ(full->pid, 42);
}

// There is no agent.json at first; after that, each case overwrites it. The two readers are judged
// independently, so a numeric deviceId still leaves a valid apiUrl. Origins are compared
// normalised: host lowercased and port 443 dropped for https, while a file URL gives "null".
TEST(AgentFile, ReadersGiveNoneForEveryFault) {
  TempHome home;
  const auto agent = home.data_dir() / "agent.json";
  EXPECT_FALSE(read_device_id());
  EXPECT_FALSE(read_api_url());

  struct Case {
    std::string bytes;
    std::optional<std::string> device, origin;
  } cases[] = {
      {R"({"deviceId":"d1","apiUrl":"https://Api.Example.com:443/x"})", "d1", "https://api.example.com"},
      {R"({"deviceId":"","apiUrl":"example.com"})", std::nullopt, std::nullopt},
      {R"({"deviceId":7,"apiUrl":"http://127.0.0.1:9000"})", std::nullopt, "http://127.0.0.1:9000"},
      {R"({"apiUrl":"file:///tmp/x"})", std::nullopt, "null"},
      {R"(["d1"])", std::nullopt, std::nullopt},
      {"\xEF\xBB\xBF{\"deviceId\":\"d1\"}", std::nullopt, std::nullopt},
      {R"({"deviceId":"d1"} trailing)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testkit::write_file(agent, c.bytes);
    EXPECT_EQ(read_device_id(), c.device);
    const auto url = read_api_url();
    EXPECT_EQ(url ? std::optional(url->origin()) : std::nullopt, c.origin);
  }
}

// data_dir follows the profile folder and falls back to a relative path when the profile lookup is
// forced to fail.
TEST(DataDir, FallsBackToARelativeFolderWithoutAProfile) {
  TempHome home;
  EXPECT_EQ(data_dir(), home.path() / ".ostrand");
  platform::testing::force_profile_dir_failure(true);
  EXPECT_EQ(data_dir(), std::filesystem::path(".ostrand"));

  // Both files are then sought relative to the working folder.
  const auto cwd = std::filesystem::current_path();
  // Moving the working folder makes the relative path land in the temporary home. No control.json
  // exists there, so the request reports daemon-down.
  std::filesystem::current_path(home.path());
  testkit::write_file(home.path() / ".ostrand" / "agent.json", R"({"deviceId":"here"})");
  EXPECT_EQ(read_device_id(), "here");
  EXPECT_EQ(api_request("GET", "/api/state").error(), kDaemonDown);
  // Restores the working folder and the profile lookup so later tests see the normal data folder.
  std::filesystem::current_path(cwd);
  platform::testing::force_profile_dir_failure(false);
}

// The checks run in a fixed order, which decides the text when several things are wrong.
TEST(ApiRequest, ChecksRunInOrder) {
  TempHome home;
  struct Case {
    const char* method;
    std::string path;
    bool agent_up;
    std::string error;
  } cases[] = {
      {"GET", "/api", false, "bad path /api"},
      {"GET", "/API/state", false, "bad path /API/state"},
      {"GET", "", true, "bad path "},
      {"GET", "/api/a b", true, "bad path /api/a b"},
      {"GET", "/api/a\r\nX-Injected: 1", true, "bad path /api/a\r\nX-Injected: 1"},
      {"DELETE", "/api/state", false, kDaemonDown},
      {"DELETE", "/api/state", true, "unsupported method DELETE"},
      {"get", "/api/state", true, "unsupported method get"},
  };
  // Each case starts with control.json removed. When an agent is up, its file is rewritten, and a
  // request_count of zero proves the check failed before sending. Trace: DELETE with no agent
  // fails the control check first, so daemon-down wins over the method text.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    std::optional<LoopbackAgent> agent;
    std::filesystem::remove(home.data_dir() / "control.json");
    if (c.agent_up) {
      agent.emplace();
      agent->write_control_json(home.data_dir());
    }
    const auto r = api_request(c.method, c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    if (agent) {
      EXPECT_EQ(agent->request_count(), 0u);
    }
  }
}

TEST(ApiRequest, PidsOutOfRangeOrDeadAreDaemonDownWithoutARequest) {
  TempHome home;
  LoopbackAgent agent;
  agent.on("GET", "/api/state", reply(200, "{}"));

  // Forks a child that exits at once, to get a real pid that is no longer running.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);  // reaped: the pid names no process now

  // 0 and -1 fall below the range, 4294967296 is one past kMaxPid, and 4294967295 is in range but
  // expected to name no process. Each must fail before any request is made.
  for (std::int64_t pid : std::initializer_list<std::int64_t>{0, -1, 4294967296LL, 4294967295LL, child}) {
    SCOPED_TRACE(pid);
    agent.write_control_json(home.data_dir(), pid);
    EXPECT_EQ(api_request("GET", "/api/state").error(), kDaemonDown);
  }
  EXPECT_EQ(agent.request_count(), 0u);

  // The test's own pid is alive, so the call goes through; a null pid skips the liveness check
  // altogether.
  agent.write_control_json(home.data_dir(), getpid());
  EXPECT_EQ(api_request("GET", "/api/state").value(), Json::object());
  agent.write_control_json(home.data_dir(), std::nullopt);
  EXPECT_EQ(api_request("GET", "/api/state").value(), Json::object());
}

TEST(ApiRequest, AnswersMapToValuesOrTexts) {
  TempHome home;
  LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  struct Case {
    int status;
    std::string body;
    std::optional<Json> value;
    std::string error;
  } cases[] = {
      {204, "", Json(nullptr), ""},
      {200, "  \r\n\t", Json(nullptr), ""},
      {200, "\xE3\x80\x80", Json(nullptr), ""},  // U+3000 is white space too
      {200, R"({"local":true})", Json{{"local", true}}, ""},
      {200, "[1,2]", Json{1, 2}, ""},
      {200, "\xFF\xFE", Json(nullptr), ""},  // not UTF-8: read as empty
      {404, R"({"error":"x "})", std::nullopt, "x "},
      {404, R"({"error":""})", std::nullopt, R"(HTTP 404: {"error":""})"},
      {404, R"(  {"error":3}  )", std::nullopt, R"(HTTP 404: {"error":3})"},
      {400, R"(["error"])", std::nullopt, R"(HTTP 400: ["error"])"},
      {502, "Bad gateway\n", std::nullopt, "HTTP 502: Bad gateway"},
      {500, "", std::nullopt, "HTTP 500"},
      {500, "\xFF", std::nullopt, "HTTP 500"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Each case gets its own path, so a handler from an earlier case never answers a later one.
    const std::string path = "/api/case" + std::to_string(n++);
    agent.on("GET", path, reply(c.status, c.body));
    const auto r = api_request("GET", path);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A 2xx body that is not JSON surfaces the parser's own error text.
  agent.on("GET", "/api/text", reply(200, "x"));
  const auto bad = api_request("GET", "/api/text");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
}

TEST(ApiRequest, SendsTheTokenTheBodyAndNothingElse) {
  TempHome home;
  LoopbackAgent agent("");
  agent.write_control_json(home.data_dir());
  agent.on("POST", "/api/ai?x=1", reply(200, "{}"));
  agent.on("GET", "/api/../state", reply(200, "{}"));

  // The body is dumped with its keys sorted, so b then a arrives as a then b.
  ASSERT_TRUE(api_request("POST", "/api/ai?x=1", Json{{"b", 1}, {"a", "\xC3\xA9"}}));
  // A GET given a body sends none, and its dot segments reach the agent unchanged.
  ASSERT_TRUE(api_request("GET", "/api/../state", Json{{"ignored", true}}));
  const auto reqs = agent.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer ");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].body, "{\"a\":\"\xC3\xA9\",\"b\":1}");
  EXPECT_FALSE(reqs[0].header("Origin"));
  EXPECT_FALSE(reqs[0].header("Expect"));
  // Sent as given: no dot-segment removal, and a GET carries no body.
  EXPECT_EQ(reqs[1].target, "/api/../state");
  EXPECT_EQ(reqs[1].body, "");
  agent.on("POST", "/api/empty", reply(204));
  // A POST without a body sends Content-Length 0 and no Content-Type.
  ASSERT_TRUE(api_request("POST", "/api/empty"));
  EXPECT_EQ(agent.requests().back().body, "");
  EXPECT_EQ(agent.requests().back().header("Content-Length"), "0");
  // Without a body there is no content to give a type.
  EXPECT_FALSE(agent.requests().back().header("Content-Type"));
}

TEST(ApiRequest, ATokenThatIsNoHeaderValueSendsNothing) {
  TempHome home;
  LoopbackAgent agent;
  // CR/LF, NUL, a lone LF and DEL each count as control characters. Each fails with a text other
  // than daemon-down, and nothing reaches the agent.
  for (const std::string& token : std::vector<std::string>{"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\nb", "\x7f"}) {
    testkit::write_file(home.data_dir() / "control.json",
                        dump_json(Json{{"port", agent.port()}, {"token", token}}));
    const auto r = api_request("GET", "/api/state");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error(), kDaemonDown);
  }
  EXPECT_EQ(agent.request_count(), 0u);
}

TEST(ApiRequest, TransportFailures) {
  TempHome home;
  const auto control = home.data_dir() / "control.json";

  // Port 0 is refused before any connection is tried.
  testkit::write_file(control, R"({"port":0,"token":"t"})");
  EXPECT_EQ(api_request("GET", "/api/state").error(), kDaemonDown);

  // A free port has no listener, so the connection is unreachable and the text is daemon-down.
  testkit::write_file(control, dump_json(Json{{"port", LoopbackAgent::free_port()}, {"token", "t"}}));
  EXPECT_EQ(api_request("GET", "/api/state").error(), kDaemonDown);

  LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  // A connection closed without an answer also maps to daemon-down.
  agent.on("GET", "/api/closed", [] { Reply r; r.close_without_answer = true; return r; }());
  EXPECT_EQ(api_request("GET", "/api/closed").error(), kDaemonDown);

  // The head arrived in time, the body did not: the status decides.
  agent.on("GET", "/api/stall", [] { Reply r = reply(200, "{\"a\":1}"); r.stall_after_head = 1500ms; return r; }());
  // The 500 ms timeout expires during the 1.5 s stall, so the 200 body is incomplete, reads as
  // empty, and the answer is null.
  EXPECT_EQ(api_request("GET", "/api/stall", std::nullopt, 500ms).value(), Json(nullptr));
  // A Content-Length of 100 with a shorter body leaves it incomplete, so the error JSON is ignored
  // and only "HTTP 404" remains.
  agent.on("GET", "/api/cut", [] { Reply r = reply(404, "{\"error\":\"x\"}"); r.content_length = 100; return r; }());
  EXPECT_EQ(api_request("GET", "/api/cut", std::nullopt, 500ms).error(), "HTTP 404");
}

// Relies on the default 5 s timeout. The 8 s delay before the head forces timed_out, and the time
// bounds show the call gives up near 5 s instead of waiting out the delay.
TEST(ApiRequest, ASilentAgentTimesOutAfterFiveSeconds) {
  TempHome home;
  LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  agent.on("GET", "/api/state", [] { Reply r = reply(200, "{}"); r.delay_before_head = 8s; return r; }());
  const auto start = std::chrono::steady_clock::now();
  const auto r = api_request("GET", "/api/state");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The agent is running but didn't answer within 5s (busy or restarting). Retrying\xE2\x80\xA6");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

// Every proxy variable points at a port with no listener. The request still reaches the agent
// exactly once, so these settings have no effect on this call.
TEST(ApiRequest, ProxySettingsChangeNothing) {
  TempHome home;
  LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  agent.on("GET", "/api/state", reply(200, "{\"ok\":1}"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(LoopbackAgent::free_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    setenv(name, dead.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  EXPECT_EQ(api_request("GET", "/api/state").value(), (Json{{"ok", 1}}));
  EXPECT_EQ(agent.request_count(), 1u);
}

}  // namespace
}  // namespace ostrand::tray
