// The hook relay as Claude Code meets it: the built program, one event per run.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "hook_process.h"

namespace ostrand::hooktest {
namespace {

using testkit::LoopbackAgent;
using testkit::Reply;
using namespace std::chrono_literals;
using namespace std::string_literals;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each test gets its own profile and loopback agent; SetUp writes a control file that points at
// the agent, with this test's pid when one can be given, and by default answers every hook POST
// with a small JSON object.
class HookRelay : public ::testing::Test {
 protected:
  HookHome home;
  LoopbackAgent agent;

  void SetUp() override {
    agent.write_control_json(home.data_dir(), agent_pid());
    answer(Reply{.status = 200, .body = R"({"ok":1})"});
  }
  // Replaces the reply for the hook path, so runs after this call get the new one.
  void answer(Reply reply) { agent.on("POST", "/api/claude-hook", std::move(reply)); }

  // OSTRAND_OWNED is removed first so the test's own environment cannot leak in; a caller's entry
  // for the same name comes later and wins.
  static HookSpec desc(std::vector<std::string> args, Env env = {}) {
    env.insert(env.begin(), {"OSTRAND_OWNED", std::nullopt});
    return HookSpec{.args = std::move(args), .env = std::move(env)};
  }
  static HookRun run(std::vector<std::string> args, std::string_view input = R"({"k":1})", Env env = {}) {
    return run_hook(desc(std::move(args), std::move(env)), input);
  }
  // The shared outcome of every failure path: nothing on either stream and exit code 0.
  static void expect_silent(const HookRun& r) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
  }
};

// --version counts only as the first argument and ignores what follows, while "hook" is found
// anywhere and takes the next argument as its event; an unknown first argument, "hook" with no
// event, or an upper-case HOOK prints and posts nothing.
TEST_F(HookRelay, OnlyTheFirstArgumentPicksAModeAndHookIsSoughtEverywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::optional<std::string> event;  // the one event posted
  } cases[] = {
      {{}, "", {}},
      {{"--version", "x"}, "ostrand-hook 0.8.0\n", {}},
      {{"--version", "hook", "E"}, "ostrand-hook 0.8.0\n", {}},
      {{"x", "--version"}, "", {}},
      {{"x", "--mcp"}, "", {}},
      {{"hook"}, "", {}},
      {{"a", "hook", "E", "hook", "F"}, R"({"ok":1})", "E"},
      {{"hook", "E", "--version"}, R"({"ok":1})", "E"},
      {{"HOOK", "E"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Requests are cleared per case so the count below belongs to this case alone.
    agent.clear_requests();
    const auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_TRUE(requests[0].body.starts_with(R"({"event":")" + *c.event + "\""));
    }
  }
}

// An unwritable version line gives a non-zero code and a message on standard error, while a
// missing standard output is not treated as a failed write.
TEST_F(HookRelay, AFailedVersionWriteEndsWithAFailureCodeAndAMessage) {
  auto closed = desc({"--version"});
  closed.out = Stream::reader_closed;
  const auto r = run_hook(closed, "");
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "ostrand-hook: cannot write the version line\n");

  auto missing = desc({"--version"});
  missing.out = Stream::missing;  // counts as written
  const auto m = run_hook(missing, "");
  EXPECT_EQ(m.code, 0);
  EXPECT_EQ(m.err, "");
}

// Payload keys are sorted at every level and numbers normalised; the owned flag appears only when
// OSTRAND_OWNED is exactly "1", so "01", " 1", "true" and unset all leave it out.
TEST_F(HookRelay, PostsTheEventAsSortedCompactJsonWithTheOwnedFlagOnlyForExactlyOne) {
  struct Case {
    const char* input;
    std::optional<std::string> owned;  // OSTRAND_OWNED, none for unset
    std::string body;
  } cases[] = {
      {R"({"b":{"d":1,"c":2},"a":"é","n":1.50,"u":18446744073709551615})", "1",
       R"({"event":"E","owned":true,"payload":{"a":"é","b":{"c":2,"d":1},"n":1.5,"u":18446744073709551615}})"},
      {R"({"b":1,"a":2})", "01", R"({"event":"E","payload":{"a":2,"b":1}})"},
      {R"({"b":1,"a":2})", " 1", R"({"event":"E","payload":{"a":2,"b":1}})"},
      {R"({"b":1,"a":2})", "true", R"({"event":"E","payload":{"a":2,"b":1}})"},
      {R"({"b":1,"a":2})", std::nullopt, R"({"event":"E","payload":{"a":2,"b":1}})"},
      {" \r\n{ \"f\" : 1.0, \"z\" : -0, \"e\" : 1e2, \"s\" : \"\\u00e9\\n\\/\" }\n ", std::nullopt,
       R"({"event":"E","payload":{"e":100.0,"f":1.0,"s":"é\n/","z":0}})"},
      // An invalid byte is replaced before parsing, so the event still goes out.
      {"{\"a\":\"x\xFFy\xE2\x82\"}", std::nullopt, "{\"event\":\"E\",\"payload\":{\"a\":\"x\xEF\xBF\xBDy\xEF\xBF\xBD\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    agent.clear_requests();
    const auto r = run({"hook", "E"}, c.input, {{"OSTRAND_OWNED", c.owned}});
    EXPECT_EQ(r.out, R"({"ok":1})");
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/claude-hook");
    EXPECT_EQ(q.body, c.body);
    EXPECT_EQ(q.header("Authorization"), "Bearer test-token");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    // Content-Length is the body's byte count, not its character count, which matters for the
    // cases holding multi-byte characters.
    EXPECT_EQ(q.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(q.header("Origin"));
    EXPECT_FALSE(q.header("Expect"));
  }
}

// Invalid bytes in the event name are replaced instead of stopping the run.
TEST_F(HookRelay, AnEventNameThatIsNotUtf8GoesOutWithReplacementCharacters) {
  const auto r = run({"hook", "E\xFF\xC3"}, "{}");
  EXPECT_EQ(r.out, R"({"ok":1})");
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "{\"event\":\"E\xEF\xBF\xBD\xEF\xBF\xBD\",\"payload\":{}}");
}

// Rejected shapes include a byte-order mark, non-object top values, empty or blank input, nesting
// 100000 deep, lone surrogate escapes, trailing text or a second object, unterminated or
// single-quoted objects, and an embedded NUL followed by more text.
TEST_F(HookRelay, InputThatIsNotOneJsonObjectPostsNothing) {
  const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string cases[] = {
      "\xEF\xBB\xBF{\"a\":1}", "[1]", "\"s\"", "5", "null", "", " \n ", deep, R"({"a":"\ud83d"})",
      R"({"a":"\udc00x"})", "{} x", "{}{}", "{\"a\":1", "{'a':1}", "{\"a\":1}\0{\"b\":2} junk"s,
  };
  for (const auto& input : cases) {
    SCOPED_TRACE(input.substr(0, 40));
    expect_silent(run({"hook", "E"}, input));
  }
  EXPECT_EQ(agent.request_count(), 0u);
}

// The answer reaches standard output unchanged, with its inner line feed and spacing kept.
TEST_F(HookRelay, AnObjectAnswerIsPrintedByteForByteWithNoLineFeedAdded) {
  answer(Reply{.status = 200, .body = "{ \"x\" : 1,\n \"b\":\"\xC3\xA9\" }"});
  const auto r = run({"hook", "Stop"});
  EXPECT_EQ(r.out, "{ \"x\" : 1,\n \"b\":\"\xC3\xA9\" }");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // Input that has ended is taken at once, not at the 5-second deadline.
  EXPECT_LT(r.elapsed, 2s);
}

// Only a 200 answer whose whole body is a JSON object gets printed; each case still reaches the
// agent exactly once, as the final count checks.
TEST_F(HookRelay, UnusableAnswersAreSilent) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"array", Reply{.status = 200, .body = "[1]"}},
      {"text", Reply{.status = 200, .body = "abc"}},
      {"empty", Reply{.status = 200, .body = ""}},
      {"204", Reply{.status = 204}},
      {"byte-order mark", Reply{.status = 200, .body = "\xEF\xBB\xBF{}"}},
      {"404 object", Reply{.status = 404, .body = R"({"x":1})"}},
      {"500 object", Reply{.status = 500, .body = R"({"x":1})"}},
      {"302", Reply{.status = 302, .body = "{}", .headers = {{"Location", "/api/claude-hook"}}}},
      {"invalid UTF-8", Reply{.status = 200, .body = "{\"a\":\"\xFF\"}"}},
      {"cut mid-body", Reply{.status = 200, .body = R"({"a":1)", .content_length = 50}},
      {"closed without answer", Reply{.close_without_answer = true}},
      {"reset", Reply{.reset_without_answer = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    expect_silent(run({"hook", "Stop"}));
  }
  EXPECT_EQ(agent.request_count(), std::size(cases));
}

// The forked child exits and is reaped at once, so its pid stands for a process that has ended,
// for the agent-process-gone case.
TEST_F(HookRelay, AnAgentThatCannotBeReachedOrTrustedIsSilent) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  struct Case {
    const char* name;
    std::optional<std::string> control;  // none: no control.json
  } cases[] = {
      {"no control.json", std::nullopt},
      {"not JSON", "{"},
      {"refused connection",
       R"({"port":)" + std::to_string(LoopbackAgent::free_port()) + R"(,"token":"test-token"})"},
      {"agent process gone", R"({"port":)" + std::to_string(agent.port()) +
                                 R"(,"token":"test-token","pid":)" + std::to_string(child) + "}"},
      {"token with CR LF", R"({"port":)" + std::to_string(agent.port()) + R"(,"token":"a\r\nX: 1"})"},
      {"token with DEL", R"({"port":)" + std::to_string(agent.port()) + R"(,"token":"a\u007f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts without a control file; std::filesystem::remove does nothing when the file
    // is already absent.
    std::filesystem::remove(home.data_dir() / "control.json");
    if (c.control) testkit::write_file(home.data_dir() / "control.json", *c.control);
    expect_silent(run({"hook", "Stop"}));
  }
  EXPECT_EQ(agent.request_count(), 0u);
}

// A control file that never ends (a fifo nobody writes, an endless device) is unreadable, not a
// wait: the run is silent and quick.
TEST_F(HookRelay, AControlFileThatNeverEndsIsSilentAtOnce) {
  if (through_runner()) GTEST_SKIP() << "FIFOs and devices are files of this system, not the runner's";
  const auto control = home.data_dir() / "control.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", control); }},
      {"link to /dev/urandom", [&] { std::filesystem::create_symlink("/dev/urandom", control); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(control);
    c.make();
    const auto r = run({"hook", "Stop"});
    expect_silent(r);
    EXPECT_LT(r.elapsed, 3s);
  }
  EXPECT_EQ(agent.request_count(), 0u);
}

// The prompt from a StopRewake answer goes to standard error after a fixed prefix, its line feed
// kept and none added, and the run exits with 2.
TEST_F(HookRelay, StopRewakeHandsThePromptBackOnStandardErrorWithExitCode2) {
  answer(Reply{.status = 200, .body = R"({"prompt":"hi\nthere","x":1})"});
  const auto r = run({"hook", "StopRewake"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "From your phone: hi\nthere");
  EXPECT_EQ(r.code, 2);
}

// An empty or non-string prompt, no prompt at all, or a non-object answer each gives a silent run
// that exits with 0.
TEST_F(HookRelay, StopRewakeWithoutAUsablePromptOrAFailedWriteExitsWith0) {
  for (const char* body : {R"({"prompt":""})", R"({"prompt":5})", R"({"other":"x"})", "[]"}) {
    SCOPED_TRACE(body);
    answer(Reply{.status = 200, .body = body});
    expect_silent(run({"hook", "StopRewake"}));
  }

  answer(Reply{.status = 200, .body = R"({"prompt":"p"})"});
  auto no_reader = desc({"hook", "StopRewake"});
  no_reader.err = Stream::reader_closed;
  EXPECT_EQ(run_hook(no_reader, "{}").code, 0);  // the write failed, so 2 is not due

  // A missing handle counts as written.
  auto missing = desc({"hook", "StopRewake"});
  missing.err = Stream::missing;
  const auto r = run_hook(missing, "{}");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
}

TEST_F(HookRelay, StandardInputHeldOpenGivesUpAfterFiveSeconds) {
  HookProcess hook(desc({"hook", "Stop"}));
  hook.write(R"({"k":1})");  // complete JSON, but the input never ends
  const auto r = hook.wait(8s);
  ASSERT_TRUE(r);
  expect_silent(*r);
  EXPECT_GE(r->elapsed, 5000ms);
  EXPECT_LT(r->elapsed, 6500ms);
  EXPECT_EQ(agent.request_count(), 0u);
}

// at_least and below bound the run's wall time, and below is exclusive.
struct TimeoutCase {
  const char* event;
  bool answered;  // the agent's answer, 4 s late, still counts
  std::chrono::milliseconds at_least, below;
};

// Prints only the event name, so a failing row is named in the output.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.event; }

class HookRelayTimeout : public HookRelay, public ::testing::WithParamInterface<TimeoutCase> {};

// Every answer arrives 4 s late. PermissionRequest and StopRewake wait long enough to use it,
// "Other" and "sessionend" give up after 3 s, and "SessionEnd" gives up after 2 s, so the event
// name is matched case-sensitively.
TEST_P(HookRelayTimeout, EachEventWaitsForItsOwnTime) {
  const auto& c = GetParam();
  answer(Reply{.status = 200, .body = R"({"prompt":"late"})", .delay_before_head = 4s});
  const auto r = run({"hook", c.event});
  // Only an answered StopRewake exits with 2; every other row exits with 0.
  EXPECT_EQ(r.code, c.answered && std::string_view(c.event) == "StopRewake" ? 2 : 0);
  if (!c.answered) {
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  } else if (std::string_view(c.event) == "StopRewake") {
    EXPECT_EQ(r.err, "From your phone: late");
  } else {
    EXPECT_EQ(r.out, R"({"prompt":"late"})");
  }
  EXPECT_GE(r.elapsed, c.at_least);
  EXPECT_LT(r.elapsed, c.below);
}

// The event name becomes each row's test name.
INSTANTIATE_TEST_SUITE_P(Events, HookRelayTimeout,
                         ::testing::Values(TimeoutCase{"PermissionRequest", true, 4000ms, 8000ms},
                                           TimeoutCase{"StopRewake", true, 4000ms, 8000ms},
                                           TimeoutCase{"Other", false, 3000ms, 3900ms},
                                           TimeoutCase{"sessionend", false, 3000ms, 3900ms},
                                           TimeoutCase{"SessionEnd", false, 2000ms, 2900ms}),
                         [](const auto& row) { return std::string(row.param.event); });

// The body arrives in pieces 500 ms apart; the 3 s limit covers the whole call, not the gap
// between pieces, so the run ends silently between 3 and 4.5 s.
TEST_F(HookRelay, ATricklingAnswerStillEndsAtTheWholeCallLimit) {
  answer(Reply{.status = 200, .body = R"({"a":"0123456789"})", .trickle_interval = 500ms});
  const auto r = run({"hook", "Other"});
  expect_silent(r);
  EXPECT_GE(r.elapsed, 3000ms);
  EXPECT_LT(r.elapsed, 4500ms);
}

// Every proxy variable points at a port nobody listens on, and no_proxy is empty; the event still
// reaches the loopback agent, which shows the hook connects directly.
TEST_F(HookRelay, ProxyVariablesAreIgnored) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(LoopbackAgent::free_port());
  Env env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.emplace_back(name, dead);
  env.emplace_back("no_proxy", "");
  env.emplace_back("NO_PROXY", "");
  const auto r = run({"hook", "Stop"}, "{}", env);
  EXPECT_EQ(r.out, R"({"ok":1})");
  EXPECT_EQ(agent.request_count(), 1u);
}

}  // namespace
}  // namespace ostrand::hooktest
