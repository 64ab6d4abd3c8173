#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process.h"

namespace ostrand::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ProcessAlive, OnlyRealLiveProcessesCount) {
  const pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  waitpid(reaped, nullptr, 0);

  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // Wait until it has ended but leave it uncollected.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);

  struct Case {
    std::int64_t pid;
    bool alive;
  } cases[] = {
      {getpid(), true},
      {0, false},
      {-1, false},  // kill(-1, 0) would ask about every process
      {static_cast<std::int64_t>(INT_MAX) + 1, false},
      {4294967295LL, false},
      {4294967296LL, false},
      {reaped, false},
      {zombie, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(process_alive(c.pid), c.alive);
  }
  waitpid(zombie, nullptr, 0);
}

TEST(ProcessAlive, AnotherUsersProcessCountsAsAlive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const pid_t child = fork();
  if (child == 0) {
    // As nobody, asking about our parent is refused with EPERM, which still means alive.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(process_alive(getppid()) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Folders, ProfileAndConfigFollowTheEnvironment) {
  setenv("HOME", "/tmp/some-home", 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(profile_dir(), std::filesystem::path("/tmp/some-home"));
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/tmp/some-home/.config"));
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(roaming_app_data_dir(), std::filesystem::path("/tmp/cfg"));
  // A relative value is no folder to rely on: fall back to the passwd entry.
  setenv("HOME", "relative", 1);
  setenv("XDG_CONFIG_HOME", "relative", 1);
  ASSERT_TRUE(profile_dir());
  EXPECT_TRUE(profile_dir()->is_absolute());
  EXPECT_EQ(*roaming_app_data_dir(), *profile_dir() / ".config");
  testing::force_profile_dir_failure(true);
  EXPECT_FALSE(profile_dir());
  testing::force_profile_dir_failure(false);
  EXPECT_FALSE(current_session_id());
  EXPECT_EQ(own_program_path().value().filename(), "ostrand_platform_tests");
}

TEST(RunProcess, CollectsBothOutputsTheCodeAndTheEnvironment) {
  setenv("OSTRAND_TEST_GONE", "x", 1);
  const auto r = run_process({
      .argv = {"/bin/sh", "-c", "printf 'out:%s' \"$FORCE_COLOR\"; printf 'err:%s' \"${OSTRAND_TEST_GONE-unset}\" >&2; "
                                "read line && echo got-input; exit 3"},
      .env = {{"FORCE_COLOR", "0"}, {"OSTRAND_TEST_GONE", std::nullopt}},
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out:0");  // stdin is the null device: `read` fails at once
  EXPECT_EQ(r->err, "err:unset");
  EXPECT_EQ(r->code, 3);
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotDeadlock) {
  const auto r = run_process({.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunProcess, FailuresAndSignals) {
  const auto missing = run_process({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(run_process({}));
  const auto killed = run_process({.argv = {"/bin/sh", "-c", "kill -9 $$"}});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, -(128 + 9));
  const auto cwd = run_process({.argv = {"/bin/pwd"}, .cwd = std::filesystem::path("/tmp")});
  ASSERT_TRUE(cwd);
  EXPECT_EQ(cwd->out, "/tmp\n");
}

// A C string ends at a NUL: such a description would start something other than what it names.
TEST(StartProcess, TextsHoldingANulAreRefusedNotCut) {
  struct Case {
    const char* name;
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {"program", {.argv = {"/bin/true\0x"s}}, "the program path holds a NUL character"},
      {"argument", {.argv = {"/bin/echo", "a\0b"s}}, "an argument holds a NUL character"},
      {"variable value", {.argv = {"/bin/true"}, .env = {{"X", "a\0b"s}}}, "an environment variable holds a NUL character"},
      {"variable name", {.argv = {"/bin/true"}, .env = {{"X\0Y"s, "1"}}}, "an environment variable holds a NUL character"},
      {"working folder", {.argv = {"/bin/true"}, .cwd = std::filesystem::path("/tmp\0/x"s)},
       "the working folder holds a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = start_process(c.spec);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
  }
}

// A child started on another thread while a run is in flight must not inherit that run's pipes,
// or the run would wait for the other child to end.
TEST(StartProcess, ConcurrentChildrenNeverHoldEachOthersPipes) {
  std::vector<Child> sleepers;
  std::atomic<bool> done{false};
  std::thread spawner([&] {
    while (!done) {
      auto c = start_process({.argv = {"/bin/sleep", "5"}, .out = Output::discard, .err = Output::discard});
      if (c) sleepers.push_back(std::move(*c));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run_process({.argv = {"/bin/sh", "-c", "sleep 0.05; echo x"}}));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  spawner.join();
  for (auto& c : sleepers) {
    c.kill();
    (void)c.wait();
  }
  EXPECT_LT(took, 4s);
}

TEST(Child, TryWaitReportsRunningThenTheCode) {
  auto c = start_process({.argv = {"/bin/sh", "-c", "read x; exit 4"}, .out = Output::discard, .err = Output::discard});
  ASSERT_TRUE(c);
  // Stdin is the null device, so it ends almost at once.
  std::optional<int> code;
  for (int i = 0; i < 200 && !code; ++i) {
    auto r = c->try_wait();
    ASSERT_TRUE(r);
    code = *r;
    if (!code) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(c->try_wait());  // already collected
}

}  // namespace
}  // namespace ostrand::platform
