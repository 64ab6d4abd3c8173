/*
 * Tests for the hook relay's parts: argument lookup, per-event time-outs, turning an agent answer
 * into output, the owned-session flag, reading standard input, and posting through the relative
 * data folder. Standard input of the test process itself is replaced, either by a pipe fed from a
 * second thread or by a pseudo-terminal, so read_stdin_with_timeout is exercised through its real
 * waits.
 */
#include "hook/hook_relay.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "hook/agent_endpoint.h"
#include "platform/platform.h"

namespace ostrand::hook {
namespace {

using namespace std::chrono_literals;

TEST(HookArguments, FindsTheFirstExactWord) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::size_t> at;
  } cases[] = {
      {{}, {}},
      {{"hook"}, 0},
      {{"a", "hook", "E", "hook", "F"}, 1},
      {{"Hook", "hooks", " hook", "hook "}, {}},
      {{"--mcp", "x", "hook"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(find_hook_argument(c.args), c.at);
  }
}

TEST(HookEventTimeout, MatchesNamesExactly) {
  struct Case {
    const char* event;
    std::uint32_t seconds;
  } cases[] = {
      {"PermissionRequest", 1850}, {"StopRewake", 1850}, {"SessionEnd", 2},   {"sessionend", 3},
      {"SESSIONEND", 3},           {"permissionrequest", 3}, {"Stop", 3}, {"", 3}, {"SessionEnd ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(event_timeout_seconds(c.event), c.seconds);
  }
}

TEST(HookOutput, StopRewakeTurnsAPromptIntoStandardErrorAndExitCode2) {
  struct Case {
    const char* event;
    const char* answer;
    std::string out, err;
    int code;
  } cases[] = {
      {"StopRewake", R"({"prompt":"hi\nthere"})", "", "From your phone: hi\nthere", 2},
      {"StopRewake", R"({"prompt":"x","other":1})", "", "From your phone: x", 2},
      {"StopRewake", R"({"prompt":""})", "", "", 0},
      {"StopRewake", R"({"prompt":5})", "", "", 0},
      {"StopRewake", R"({"prompt":null})", "", "", 0},
      {"StopRewake", R"({"other":"x"})", "", "", 0},
      {"StopRewake", R"(["prompt"])", "", "", 0},
      {"StopRewake", "", "", "", 0},
      {"stoprewake", R"({"prompt":"x"})", R"({"prompt":"x"})", "", 0},
      {"Stop", "{ \"x\" : 1 }", "{ \"x\" : 1 }", "", 0},
      {"", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.answer);
    const auto got = hook_output(c.event, c.answer);
    EXPECT_EQ(got.stdout_text, c.out);
    EXPECT_EQ(got.stderr_text, c.err);
    EXPECT_EQ(got.exit_code, c.code);
  }
}

TEST(HookOwnedSession, OnlyExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool owned;
  } cases[] = {{"1", true}, {nullptr, false}, {"", false}, {"01", false}, {" 1", false},
               {"1 ", false}, {"true", false}, {"1\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("OSTRAND_OWNED", c.value, 1);
    } else {
      ::unsetenv("OSTRAND_OWNED");
    }
    // Only the exact string "1" counts; leading zeros, spaces, a newline or "true" do not.
    EXPECT_EQ(is_owned_session(), c.owned);
  }
}

// Puts the read end of a fresh pipe on standard input; gives the write end.
int pipe_on_stdin() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(fds[0]);
  return fds[1];
}

TEST(HookReadStdin, WakesAtTheEndOfInputAndDecodesLossily) {
  const int writer = pipe_on_stdin();
  std::thread feed([writer] {
    std::this_thread::sleep_for(100ms);
    const std::string_view part1 = "{\"a\":\"x\xFF";
    // The first write ends in an ill-formed byte and the second starts an incomplete sequence cut
    // off by the quote. The expected string holds one replacement sequence for each.
    const std::string_view part2 = "\xE2\x82\"}";
    EXPECT_EQ(::write(writer, part1.data(), part1.size()), static_cast<ssize_t>(part1.size()));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(writer, part2.data(), part2.size()), static_cast<ssize_t>(part2.size()));
    ::close(writer);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_stdin_with_timeout(), "{\"a\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // The two 100 ms sleeps put the end of input near 200 ms, so finishing under 3 s shows the read
  // stopped at end of input.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 5-second deadline
  feed.join();
}

TEST(HookReadStdin, ATerminalIsNotRead) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // The terminal side of a fresh pseudo-terminal goes onto standard input. No one ever types on
  // it, so any read would block until the deadline.
  ASSERT_EQ(::dup2(terminal, STDIN_FILENO), STDIN_FILENO);
  ASSERT_TRUE(platform::stdin_is_terminal());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_stdin_with_timeout(), "");
  // Returning empty in under a second shows a terminal is refused at once rather than waited on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HookPostEvent, UsesTheRelativeDataFolderWithoutAProfile) {
  testkit::TempHome home;
  const auto cwd = std::filesystem::current_path();
  // With the profile lookup forced to fail, data_dir is the relative ".ostrand". Moving into the
  // temporary home makes it resolve to the folder where the agent writes control.json. The flag
  // and the working directory are restored at the end.
  std::filesystem::current_path(home.path());
  platform::testing::force_profile_dir_failure(true);
  testkit::LoopbackAgent agent;
  agent.on("POST", "/api/claude-hook", testkit::Reply{.status = 200, .body = R"({"ok":1})"});
  agent.write_control_json(home.path() / ".ostrand");
  ASSERT_EQ(data_dir(), std::filesystem::path(".ostrand"));
  // The agent's object answer comes back byte for byte, and a single request was made.
  EXPECT_EQ(post_hook_event("E", "{}", data_dir() / "control.json", false), R"({"ok":1})");
  EXPECT_EQ(agent.request_count(), 1u);
  platform::testing::force_profile_dir_failure(false);
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace ostrand::hook
