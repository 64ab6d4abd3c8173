/*
 * Tests for the control-file reader, the data folder and the POST helper. Table-driven cases feed
 * read_control_file a recording liveness callback that treats only pid 78 as dead, so each case
 * checks both the result and which pid was asked about. Other tests use the real liveness test
 * with the current process and a reaped child. The HookPostJson fixture owns a LoopbackAgent whose
 * scripted replies and recorded requests let each test check what was sent and what came back,
 * including refused tokens, proxy variables and a trickling reply.
 */
#include "hook/agent_endpoint.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "platform/platform.h"

namespace ostrand::hook {
namespace {

using testkit::LoopbackAgent;
using testkit::Reply;
using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(HookReadControlFile, AcceptsOnlyWhatThisProgramAllows) {
  struct Case {
    std::string bytes;
    std::optional<std::uint16_t> port;                 // none: the file is refused
    std::optional<std::uint32_t> liveness_asked_for;  // the one pid the process test sees
  } cases[] = {
      {R"({"port":8080,"token":"t"})", 8080, {}},
      {R"({"port":1,"token":"t"})", 1, {}},
      {R"({"port":65535,"token":"t","other":[1]})", 65535, {}},
      {R"({"port":0,"token":"t"})", {}, {}},
      {R"({"port":65536,"token":"t"})", {}, {}},
      {R"({"port":-1,"token":"t"})", {}, {}},
      {R"({"port":"80","token":"t"})", {}, {}},
      {R"({"port":8080.0,"token":"t"})", {}, {}},
      {R"({"port":8080.5,"token":"t"})", {}, {}},
      {R"({"port":8.08e3,"token":"t"})", {}, {}},
      {R"({"token":"t"})", {}, {}},
      {R"({"port":8080,"token":""})", {}, {}},
      {R"({"port":8080,"token":5})", {}, {}},
      {R"({"port":8080})", {}, {}},
      // A pid that is not a number is ignored, so no process is asked about.
      {R"({"port":8080,"token":"t","pid":null})", 8080, {}},
      {R"({"port":8080,"token":"t","pid":"x"})", 8080, {}},
      {R"({"port":8080,"token":"t","pid":true})", 8080, {}},
      {R"({"port":8080,"token":"t","pid":[1]})", 8080, {}},
      // A numeric pid outside 1..4294967295 or with a fraction is refused before any test.
      {R"({"port":8080,"token":"t","pid":0})", {}, {}},
      {R"({"port":8080,"token":"t","pid":-5})", {}, {}},
      {R"({"port":8080,"token":"t","pid":4294967296})", {}, {}},
      {R"({"port":8080,"token":"t","pid":12.5})", {}, {}},
      {R"({"port":8080,"token":"t","pid":12.0})", {}, {}},
      {R"({"port":8080,"token":"t","pid":4294967295})", 8080, 4294967295u},
      {R"({"port":8080,"token":"t","pid":77})", 8080, 77u},
      {R"({"port":8080,"token":"t","pid":78})", {}, 78u},  // the test says 78 is gone
      // The pid is checked first, so a bad port does not stop the process test.
      {R"({"port":0,"token":"t","pid":77})", {}, 77u},
      {R"([8080,"t"])", {}, {}},
      {R"("x")", {}, {}},
      {R"(5)", {}, {}},
      {"\xEF\xBB\xBF{\"port\":8080,\"token\":\"t\"}", {}, {}},
      {"", {}, {}},
      {"{\"port\":8080,\"token\":\"t\"}\0garbage"s, {}, {}},
      {"{\"port\":8080,\"token\":\"t\"}\0"s, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::uint32_t> asked;
    // The callback records every pid it is asked about and calls all of them alive except 78. So
    // {"pid":77} lets the file through, while {"pid":78} shows a dead process refusing it.
    const auto got = read_control_file(c.bytes, [&](std::uint32_t pid) {
      asked.push_back(pid);
      return pid != 78;
    });
    // Presence is compared with ASSERT first, so `*c.port` below is read only when both sides hold
    // a value.
    ASSERT_EQ(got.has_value(), c.port.has_value());
    if (got) {
      EXPECT_EQ(got->port, *c.port);
      EXPECT_EQ(got->token, "t");
    }
    if (c.liveness_asked_for) {
      EXPECT_EQ(asked, std::vector<std::uint32_t>{*c.liveness_asked_for});
    } else {
      // An empty record proves that a missing, non-numeric, fractional or out-of-range pid never
      // reached the liveness test.
      EXPECT_TRUE(asked.empty());
    }
  }
}

TEST(HookReadControlFile, KeepsTheTokenUnchanged) {
  const auto got = read_control_file(R"({"port":9,"token":"a b\u00e9\t"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "a b\xC3\xA9\t");
}

TEST(HookReadControlFile, UsesRealProcessLiveness) {
  const auto file = [](std::int64_t pid) {
    return R"({"port":8080,"token":"t","pid":)" + std::to_string(pid) + "}";
  };
  // With the default liveness test, the test's own running pid is accepted.
  EXPECT_TRUE(read_control_file(file(::getpid())));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the parent's atexit handlers or flushing buffers it
  // inherited.
  if (child == 0) ::_exit(0);
  int status = 0;
  // waitpid reaps the child before its pid goes into the file, so the file names a process that
  // has ended and must be refused.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(read_control_file(file(child)));

  // Above INT_MAX a Linux pid_t would turn negative, which kill() reads as a process group.
  EXPECT_FALSE(read_control_file(file(4294967295LL)));
  EXPECT_FALSE(agent_process_alive(4294967295u));
  // agent_process_alive answers false for 0 without asking the platform, as it does for the top
  // 32-bit value that the file reader itself still accepts as a pid.
  EXPECT_FALSE(agent_process_alive(0));
}

TEST(HookDataDir, IsTheProfileFolderOrARelativeFolder) {
  testkit::TempHome home;
  EXPECT_EQ(data_dir(), home.path() / ".ostrand");
  // Forcing the profile lookup to fail selects the relative fallback. The flag is cleared
  // afterwards, since EXPECT does not stop the test, so later tests see the real lookup again.
  platform::testing::force_profile_dir_failure(true);
  EXPECT_EQ(data_dir(), std::filesystem::path(".ostrand"));
  platform::testing::force_profile_dir_failure(false);
}

class HookPostJson : public ::testing::Test {
 protected:
  LoopbackAgent agent;
  // The default body {"a":1} is 7 bytes, which is the Content-Length the first test expects.
  std::optional<std::string> post(std::uint32_t timeout = 3, std::string_view token = "test-token") {
    return post_json(agent.port(), "/api/x", token, R"({"a":1})", timeout);
  }
};

TEST_F(HookPostJson, SendsOnePostWithTheTwoHeadersAndTheBody) {
  agent.on("POST", "/api/x", Reply{.status = 200, .body = R"({"ok":true})"});
  EXPECT_EQ(post(), R"({"ok":true})");
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/x");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(agent.port()));
  EXPECT_FALSE(r.header("Origin"));
  // Without an Expect header the client does not wait for an interim answer, and the body follows
  // the head in one request.
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_TRUE(r.raw_head.starts_with("POST /api/x HTTP/1.1\r\n"));
}

TEST_F(HookPostJson, GivesABodyOnlyForA2xxAnswerThatIsUtf8) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> expected;
  } cases[] = {
      {"200", Reply{.status = 200, .body = "{ \"x\" : 1 }"}, "{ \"x\" : 1 }"},
      {"201 text", Reply{.status = 201, .body = "abc"}, "abc"},
      {"204", Reply{.status = 204}, ""},
      {"299", Reply{.status = 299, .body = "[1]"}, "[1]"},
      {"302", Reply{.status = 302, .body = "{}", .headers = {{"Location", "/api/y"}}}, std::nullopt},
      {"404", Reply{.status = 404, .body = "{}"}, std::nullopt},
      {"500", Reply{.status = 500, .body = "{}"}, std::nullopt},
      {"invalid UTF-8", Reply{.status = 200, .body = "{\"a\":\"\xFF\"}"}, std::nullopt},
      {"cut off", Reply{.status = 200, .body = "{\"a\":", .content_length = 100}, std::nullopt},
      {"closed", Reply{.close_without_answer = true}, std::nullopt},
      {"reset", Reply{.reset_without_answer = true}, std::nullopt},
  };
  // /api/y gets a working reply so that a followed 302 would add a counted request. Equal counts
  // below then show exactly one request per case and no redirect.
  agent.on("POST", "/api/y", Reply{.status = 200, .body = "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case scripts the reply to /api/x before making its single post.
    agent.on("POST", "/api/x", c.reply);
    EXPECT_EQ(post(), c.expected);
  }
  EXPECT_EQ(agent.request_count(), std::size(cases));  // no redirect was followed
}

TEST_F(HookPostJson, NothingListeningGivesNone) {
  // A port from free_port has no listener, so the connection fails and post_json gives none.
  EXPECT_EQ(post_json(LoopbackAgent::free_port(), "/api/x", "t", "{}", 3), std::nullopt);
}

TEST_F(HookPostJson, ATokenWithAControlCharacterSendsNothing) {
  agent.on("POST", "/api/x", Reply{.status = 200, .body = "{}"});
  // CR, LF, DEL, ESC and NUL each make the client refuse the header. A request count of 0 shows
  // nothing reached the agent for any of them.
  for (const std::string& token : std::vector<std::string>{"a\r\nX: 1", "a\nb", "a\rb", "a\x7F", "a\x1B", std::string("a\0b", 3)}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(post(3, token), std::nullopt);
  }
  EXPECT_EQ(agent.request_count(), 0u);
}

TEST_F(HookPostJson, ProxySettingsAreIgnored) {
  const auto dead = "http://127.0.0.1:" + std::to_string(LoopbackAgent::free_port());
  // Every proxy variable points at a dead port, and no_proxy is emptied so that loopback is not
  // exempted; the post still succeeding shows that proxy settings are not consulted.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, dead.c_str(), 1);
  ::setenv("no_proxy", "", 1);
  agent.on("POST", "/api/x", Reply{.status = 200, .body = "{}"});
  EXPECT_EQ(post(), "{}");
}

TEST_F(HookPostJson, TheTimeOutBoundsTheWholeCallEvenWhileBytesTrickle) {
  // The reply arrives in pieces 100 ms apart, so reads keep making progress and only the 1-second
  // whole-call limit can end the call.
  agent.on("POST", "/api/x", Reply{.status = 200, .body = std::string(50, ' ') + "{}", .trickle_interval = 100ms});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(1), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound of 900 ms allows timer slack under the 1-second limit. The upper bound of 3 s
  // shows that neither the full trickle nor the default time-out ran.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace ostrand::hook
