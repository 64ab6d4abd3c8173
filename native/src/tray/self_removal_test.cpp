/*
 * Checks the self-removal commands against a fake app and against a real shell. The Windows
 * argument is pinned as exact text, and the refused characters are checked on their own. The
 * fixture gives remove_app a program path of its choosing and a start seam that records each
 * ProcessSpec and can be made to fail. The tests then check three things: whether a process was
 * started, how many times autostart was disabled, and whether an exit was posted.
 */
#include "tray/self_removal.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/temp_home.h"
#include "tray/cli_fake_app.h"
#include "tray/cli_test_util.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using test::CommandFakeApp;
using test::write_script;
using testkit::TempHome;

// The folder text is spliced in three times, and spaces and parentheses pass through unchanged.
TEST(SelfRemoval, WindowsArgumentGolden) {
  EXPECT_EQ(windows_removal_argument("C:\\Users\\Ann Lee (x86)\\AppData\\Local\\Programs\\Ostrand"),
            "/d /s /c \"ping -n 3 127.0.0.1 >nul & \"C:\\Users\\Ann Lee (x86)\\AppData\\Local\\Programs\\Ostrand"
            "\\uninstall.exe\" /S _?=C:\\Users\\Ann Lee (x86)\\AppData\\Local\\Programs\\Ostrand& rmdir /s /q "
            "\"C:\\Users\\Ann Lee (x86)\\AppData\\Local\\Programs\\Ostrand\"\"");
}

// Each refused character is placed mid-path. The accepted list shows that blanks, parentheses,
// UTF-8 letters and other punctuation are not refused.
TEST(SelfRemoval, InterpreterCharactersAreRefused) {
  for (char c : std::string("\"&|<>^%!")) {
    SCOPED_TRACE(std::string(1, c));
    EXPECT_TRUE(folder_text_refused(std::string("D:\\a") + c + "b\\Ostrand"));
  }
  for (std::string ok : {"C:\\Program Files (x86)\\Ostrand", "/home/ann lee/apps/Ostrand", "C:\\caf\xC3\xA9\\Ostrand",
                         "D:\\a'b;c=d,e@f#g$h~i\\Ostrand"})
    EXPECT_FALSE(folder_text_refused(ok)) << ok;
}

// The start seam records the spec before it checks start_error, so a failing start still counts as
// a started attempt.
struct RemovalFixture : ::testing::Test {
  TempHome home;
  CommandFakeApp app;
  std::vector<platform::ProcessSpec> started;
  std::optional<std::string> start_error;
  RemovalSeams seams_for(const std::filesystem::path& program) {
    RemovalSeams s;
    s.program_path = [program]() -> Result<std::filesystem::path> { return program; };
    s.start = [this](const platform::ProcessSpec& desc) -> Result<void> {
      started.push_back(desc);
      if (start_error) return failure(*start_error);
      return {};
    };
    return s;
  }
  // <root>/<name>/ostrand-tray, with an uninstaller unless told otherwise.
  std::filesystem::path install(const std::string& root, const std::string& name, bool uninstaller = true) {
    const auto folder = home.path() / root / name;
    std::filesystem::create_directories(folder);
    write_script(folder / "ostrand-tray", "exit 0\n");
    if (uninstaller) write_script(folder / "uninstall", "exit 0\n");
    return folder / "ostrand-tray";
  }
};

// Each case fails one check: the folder name is matched exactly (no case folding, no trailing
// blank), the uninstaller must be an executable regular file, the text is screened for characters
// and UTF-8, and a bare file name has no parent.
TEST_F(RemovalFixture, RefusalsChangeNothing) {
  std::vector<std::pair<std::string, std::filesystem::path>> cases = {
      {"build folder", install("a", "build")},
      {"lower case", install("b", "ostrand")},
      {"upper case", install("c", "OSTRAND")},
      {"trailing blank", install("c2", "Ostrand ")},
      {"no uninstaller", install("d", "Ostrand", false)},
  };
  {
    const auto p = install("e", "Ostrand", false);
    std::filesystem::create_directories(p.parent_path() / "uninstall");
    cases.emplace_back("uninstaller is a folder", p);
  }
  {
    const auto p = install("f", "Ostrand", false);
    testkit::write_file(p.parent_path() / "uninstall", "not runnable");
    cases.emplace_back("uninstaller not executable", p);
  }
  for (char c : std::string("\"&|<>^%!")) cases.emplace_back(std::string("holds ") + c, install(std::string("g") + c + "h", "Ostrand"));
  cases.emplace_back("not UTF-8", install("bad\xFF", "Ostrand"));
  cases.emplace_back("no folder", std::filesystem::path("ostrand-tray"));

  for (const auto& [name, program] : cases) {
    SCOPED_TRACE(name);
    const auto r = remove_app(app, seams_for(program));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kNotInstalledHere);
  }
  // When the program path cannot be found, the result is the same refusal text, not the lookup's
  // own error.
  RemovalSeams no_path = seams_for({});
  no_path.program_path = []() -> Result<std::filesystem::path> { return failure("no /proc"); };
  EXPECT_EQ(remove_app(app, no_path), Result<Json>(failure(kNotInstalledHere)));

  // All checks come before any change, so no case started a process, disabled autostart or queued
  // an exit.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(app.autostart_disables(), 0);
  app.run_posted();
  EXPECT_TRUE(app.exits().empty());
}

TEST_F(RemovalFixture, StartedRemovalExitsAfterTheAnswer) {
  const auto program = install("A B", "Ostrand");
  const auto r = remove_app(app, seams_for(program));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  // Autostart is disabled before the start, and its result is discarded.
  EXPECT_EQ(app.autostart_disables(), 1);  // its failure is ignored
  ASSERT_EQ(started.size(), 1u);
  const auto folder = program.parent_path().string();
  EXPECT_EQ(started[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 2; \"$1/uninstall\"; rm -rf -- \"$1\"",
                                                       "ostrand-remove", folder}));
  EXPECT_EQ(started[0].out, platform::Output::discard);
  EXPECT_EQ(started[0].err, platform::Output::discard);
  // The exit is only posted, so it runs when the posted tasks do.
  EXPECT_TRUE(app.exits().empty());  // not before the answer has gone
  app.run_posted();
  EXPECT_EQ(app.exits(), std::vector<int>{0});
}

// A failing start returns the seam's text unchanged, and no exit is posted. Autostart stays
// disabled because that step came first.
TEST_F(RemovalFixture, StartFailureKeepsTheProgram) {
  start_error = "no shell";
  const auto r = remove_app(app, seams_for(install("x", "Ostrand")));
  EXPECT_EQ(r, Result<Json>(failure("no shell")));
  EXPECT_EQ(app.autostart_disables(), 1);
  app.run_posted();
  EXPECT_TRUE(app.exits().empty());
}

TEST_F(RemovalFixture, RealRemovalRunsTheUninstallerThenDeletesTheFolder) {
  // The folder name holds a quote, $, ; and backquotes. The script reads it only through "$1", so
  // the shell expands none of them.
  const auto program = install("it's $HOME; `x`", "Ostrand");
  const auto folder = program.parent_path();
  const auto record = home.path() / "uninstalled";
  // The uninstaller records its argument count and $0. The expected "0|<path>" shows it runs with
  // no arguments by its full path.
  write_script(folder / "uninstall", "printf '%s|%s' \"$#\" \"$0\" >'" + record.string() + "'\n");
  testkit::write_file(folder / "data" / "x", "1");
  RemovalSeams seams = real_removal_seams();
  seams.program_path = [program]() -> Result<std::filesystem::path> { return program; };
  ASSERT_TRUE(remove_app(app, seams).has_value());
  // The loop polls for up to 400 × 25 ms = 10 s, which covers the script's 2 s sleep.
  for (int i = 0; i < 400 && std::filesystem::exists(folder); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(testkit::read_file(record), "0|" + (folder / "uninstall").string());
  EXPECT_TRUE(std::filesystem::exists(home.path() / "it's $HOME; `x`"));  // only the folder itself went
}

TEST(RealRemoval, AStartFailureIsTheSystemsTextAlone) {
  // The start error holds the system's message alone, with no program name or prefix.
  const auto started = real_removal_seams().start(platform::ProcessSpec{.argv = {"/nonexistent/sh", "-c", "true"}});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "No such file or directory");
}

}  // namespace
}  // namespace ostrand::tray
