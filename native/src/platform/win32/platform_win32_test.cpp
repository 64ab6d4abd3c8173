/*
 * Tests the Windows platform functions and process starting against the real system. The process
 * tests start a helper program that sits next to the test binary. Depending on its arguments, the
 * helper echoes each argument as a hex line, prints a variable, writes to standard error, exits
 * with a given code or hangs. run() starts it through run_process and throws on failure, so each
 * test fails loudly. Comparing hex keeps empty, space-only and non-ASCII arguments exact.
 */
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace ostrand::platform {
namespace {

std::filesystem::path echo_program() {
  const auto self = own_program_path();
  if (!self) throw std::runtime_error(self.error());
  return self->parent_path() / "ostrand_argv_echo.exe";
}

// Writes two lowercase digits per byte, high nibble first: "caf\xC3\xA9" gives "636166c3a9".
std::string hex(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    const char digits[] = "0123456789abcdef";
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// spec.argv is rebuilt from the helper's path followed by args, so any argv passed in spec is
// replaced.
Finished run(std::vector<std::string> args, ProcessSpec spec = {}) {
  spec.argv = {echo_program().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto f = run_process(spec);
  if (!f) throw std::runtime_error(f.error());
  return *f;
}

TEST(Win32Folders, TheProfileIsTheKnownFolderAndUserprofileIsNotConsulted) {
  const auto profile = profile_dir();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*profile));

  ::SetEnvironmentVariableW(L"USERPROFILE", L"C:\\elsewhere");
  EXPECT_EQ(profile_dir(), profile);

  testing::force_profile_dir_failure(true);
  EXPECT_FALSE(profile_dir());
  // Turned off again so that later tests see the real folder.
  testing::force_profile_dir_failure(false);
}

TEST(Win32Folders, RoamingAppDataAndOwnPath) {
  const auto roaming = roaming_app_data_dir();
  ASSERT_TRUE(roaming);
  EXPECT_TRUE(roaming->is_absolute());
  EXPECT_EQ(roaming->filename(), "Roaming");

  const auto self = own_program_path();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(self->filename(), "ostrand_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

TEST(Win32Liveness, SelfIsAliveAndOutOfRangeIdsAreNeverLookedUp) {
  EXPECT_TRUE(process_alive(::GetCurrentProcessId()));
  // Zero, negatives and anything above the 32-bit range give false before any lookup.
  for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4294967296}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(process_alive(id));
  }
  // The largest id is looked up, and no process has it.
  EXPECT_FALSE(process_alive(4294967295LL));
}

TEST(Win32Liveness, AnEndedChildIsNotAliveUnlessItsCodeReadsAsStillActive) {
  struct Case {
    const char* code;
    bool alive;
  } cases[] = {{"0", false}, {"1", false}, {"258", false}, {"259", true}, {"260", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto child = start_process(ProcessSpec{.argv = {echo_program().string(), "--exit", c.code}});
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->wait());
    // The Child still holds the process handle, so the id cannot have been given to another process.
    EXPECT_EQ(process_alive(child->pid()), c.alive);
  }
}

TEST(Win32Session, TheSessionOfThisProcessIsKnown) {
  const auto session = current_session_id();
  ASSERT_TRUE(session);
  DWORD expected = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &expected));
  EXPECT_EQ(*session, expected);
  trim_working_set();  // must not fail or crash
}

TEST(Win32Process, EveryArgumentReachesTheChildExactlyAsPassed) {
  // Spaces, tabs, quotes, runs of backslashes before quotes and at the end, empty strings and
  // shell-like characters all pass through windows_command_line and must arrive byte for byte.
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\tinside", "say \"hi\"", "\"", "\\", "trailing\\", "trailing space\\",
      "two\\\\", "mid\\\"quote", "\\\\\"", "  ", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "-", "--flag=a b", "%PATH%", "a^b&c|d", "", "end"};
  const auto f = run(args);
  std::string expected;
  for (const auto& a : args) expected += hex(a) + "\n";
  EXPECT_EQ(f.out, expected);
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.code, 0);
}

TEST(Win32Process, ExitCodesReadAsSignedAndBothOutputsAreKeptApart) {
  EXPECT_EQ(run({"--exit", "7"}).code, 7);
  // 0xC0000005 is above INT_MAX, so read as a signed int it is negative, as the next line checks.
  EXPECT_EQ(run({"--exit", "0xC0000005"}).code, static_cast<int>(0xC0000005u));
  EXPECT_LT(run({"--exit", "0xC0000005"}).code, 0);
  const auto f = run({"--stderr", "to error"});
  EXPECT_EQ(f.out, "out");
  EXPECT_EQ(f.err, "to error");
}

TEST(Win32Process, TheEnvironmentCarriesTheOverrides) {
  ::SetEnvironmentVariableW(L"OSTRAND_TEST_VAR", L"inherited");
  EXPECT_EQ(run({"--env", "OSTRAND_TEST_VAR"}).out, "inherited");
  // An override with no value removes the inherited variable.
  EXPECT_EQ(run({"--env", "OSTRAND_TEST_VAR"}, ProcessSpec{.env = {{"OSTRAND_TEST_VAR", std::nullopt}}}).out, "(unset)");
  // Names are the same whatever their letter case: the override replaces, never doubles.
  EXPECT_EQ(run({"--env", "OSTRAND_TEST_VAR"}, ProcessSpec{.env = {{"ostrand_test_var", "caf\xC3\xA9"}}}).out,
            "caf\xC3\xA9");
  EXPECT_EQ(run({"--env", "FORCE_COLOR"}, ProcessSpec{.env = {{"FORCE_COLOR", "0"}}}).out, "0");
  // The rest of the environment is still there.
  EXPECT_NE(run({"--env", "SystemRoot"}).out, "(unset)");
}

TEST(Win32Process, DiscardedOutputsAndAWorkingFolder) {
  ProcessSpec spec{.out = Output::discard, .err = Output::discard};
  // With both outputs discarded, neither string receives anything, although the helper writes to
  // both.
  const auto f = run({"--stderr", "x"}, spec);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "");

  const auto folder = std::filesystem::temp_directory_path();
  auto child = start_process(ProcessSpec{.argv = {echo_program().string(), "x"}, .cwd = folder});
  ASSERT_TRUE(child) << child.error();
  // The taken descriptor is drained with read_all before wait, with the child running in the given
  // folder.
  EXPECT_EQ(read_all(child->take_out_fd()), hex("x") + "\n");
  EXPECT_EQ(child->wait().value_or(-1), 0);
}

TEST(Win32Process, AProgramThatCannotStartGivesTheSystemsReason) {
  const auto missing = (std::filesystem::temp_directory_path() / "no-such-program.exe").string();
  const auto r = run_process(ProcessSpec{.argv = {missing}});
  ASSERT_FALSE(r);
  // The error must name the program and, by its length, carry a system reason beyond the path and
  // the brackets.
  EXPECT_NE(r.error().find(missing), std::string::npos) << r.error();
  EXPECT_GT(r.error().size(), missing.size() + 3) << r.error();
  // An empty argv is refused.
  EXPECT_FALSE(run_process(ProcessSpec{}));
}

TEST(Win32Process, KillEndsARunningChild) {
  auto child = start_process(ProcessSpec{.argv = {echo_program().string(), "--hang"}});
  ASSERT_TRUE(child) << child.error();
  const auto running = child->try_wait();
  ASSERT_TRUE(running);
  // try_wait gives none while the helper hangs.
  EXPECT_FALSE(*running);
  EXPECT_TRUE(process_alive(child->pid()));
  child->kill();
  // kill ends the process with exit code 1, which wait then reports.
  EXPECT_EQ(child->wait().value_or(-1), 1);
  EXPECT_FALSE(process_alive(child->pid()));
}

// GCC 12 misreads the short wide literals' copies into their strings as out of bounds (a known
// false -Warray-bounds and -Wstringop-overread at -O2).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(Win32Terminal, PseudoTerminalNamesOfMsysAndCygwin) {
  struct Case {
    std::wstring name;
    bool pty;
  } cases[] = {
      {L"\\msys-1888ae32e00d56aa-pty0-from-master", true},
      {L"\\cygwin-e022582115c10879-pty2-to-master", true},
      {L"msys-x-pty", true},
      {L"\\Device\\NamedPipe\\msys-1-pty0-to-master", true},
      {L"\\msys-1888ae32e00d56aa-pipe-0x1", false},
      {L"\\cygwin-pty0", true},  // the prefix's own dash may start "-pty"
      {L"\\Msys-1-pty0", false},
      {L"\\msys-pty\\other", false},
      {L"\\xmsys-1-pty0", false},
      {L"", false},
      {std::wstring(L"\\msys-\xD800-pty0"), true},  // an unpaired surrogate is only replaced
  };
  // The cases fix the rules for the prefix: letter case matters, it must start the name or follow
  // a backslash, and no backslash may come after the "-pty" part.
  for (const auto& c : cases) {
    SCOPED_TRACE(win32::to_utf8(c.name));
    EXPECT_EQ(win32::is_pseudo_terminal_name(c.name), c.pty);
  }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace ostrand::platform
