// The GTK shell for real: each case runs the probe program (shell_probe.cpp) on a desktop of its
// own (tests/fixtures/desktop_session.py: its own X server and session bus) and checks what it
// printed and how it ended.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/files.h"
#include "common/json.h"
#include "fixtures/temp_home.h"
#include "platform/process.h"

namespace {

using namespace ostrand;
namespace fs = std::filesystem;

// Walks PATH entry by entry and returns the first candidate this process may execute, or an empty
// string when none is found; SetUp reads that empty string as a missing tool. For example, with
// PATH "/a::/b" it tries /a/name, skips the empty entry and then tries /b/name. When PATH is unset
// it searches /usr/bin and /bin.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    // The empty check comes first, so an empty PATH entry never falls back to the working
    // directory.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Stays at code -1 with the run_process error in err when the probe could not be run at all, so
// assertions on code also catch launch failures.
struct ProbeRun {
  int code = -1;
  std::string out, err;
  Json json;  // the last line of stdout that reads as JSON
};

// The command line is python3, then the session script, then the optional --no-bus, then "--",
// then the probe and its arguments. Everything after "--" is the program the session hosts. The
// caller's env entries keep their order after the runtime folder entry.
ProbeRun run_probe(const std::vector<std::string>& args, bool session_bus = true,
              std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  platform::ProcessSpec desc;
  desc.argv = {find_program("python3"), OSTRAND_DESKTOP_SESSION};
  if (!session_bus) desc.argv.push_back("--no-bus");
  desc.argv.push_back("--");
  desc.argv.push_back(OSTRAND_SHELL_PROBE);
  desc.argv.insert(desc.argv.end(), args.begin(), args.end());
  // Each run its own runtime folder, so the single-instance lock of parallel runs never meets;
  // a case may still set or remove XDG_RUNTIME_DIR itself, later in the list.
  char runtime[] = "/tmp/ostrand-runtime-XXXXXX";  // made 0700
  // mkdtemp rewrites the XXXXXX in the array itself. If it fails, the run goes ahead without a
  // runtime folder of its own and nothing is removed afterwards.
  const bool made = ::mkdtemp(runtime) != nullptr;
  if (made) desc.env.emplace_back("XDG_RUNTIME_DIR", runtime);
  for (auto& e : env) desc.env.push_back(std::move(e));
  // These come after the caller's entries, so by the same later-in-the-list order a case cannot
  // replace them.
  desc.env.emplace_back("NO_AT_BRIDGE", "1");
  desc.env.emplace_back("GDK_BACKEND", "x11");
  auto done = platform::run_process(desc);
  // The folder is removed once the process has ended, whether or not the run succeeded. Removal
  // errors are ignored so cleanup never fails a case.
  if (made) {
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
  }
  ProbeRun run;
  if (!done) {
    run.err = done.error();
    return run;
  }
  run.code = done->code;
  run.out = done->out;
  run.err = done->err;
  // Every stdout line is tried as JSON and each hit overwrites the last. Log lines in between are
  // skipped, and json stays default-constructed when no line parses.
  std::stringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line))
    if (auto j = parse_json(line)) run.json = *j;
  return run;
}

class ShellRun : public testing::Test {
 protected:
  // An ASSERT in SetUp stops the case before its body runs, so a missing tool shows as a clear
  // failure rather than an odd probe result.
  void SetUp() override {
    for (const char* tool : {"python3", "Xvfb", "dbus-daemon"})
      ASSERT_FALSE(find_program(tool).empty()) << tool << " is not installed";
  }
};

TEST_F(ShellRun, PageBridgeAssetsAndPolicy) {
  ProbeRun run = run_probe({"page"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const Json& r = run.json.at("report");
  EXPECT_EQ(r.at("bridge"), true);
  EXPECT_EQ(r.at("frozen"), true);
  EXPECT_EQ(r.at("charset"), "UTF-8");
  // The policy came with the page as a header: the inline script did not run, the loopback
  // fetch never left the page.
  EXPECT_EQ(r.at("inlineRan"), false);
  EXPECT_EQ(r.at("fetch"), "blocked");
  // Violation reports are matched only by their leading directive name; entries that are not
  // strings are ignored.
  auto violated = [&](std::string_view directive) {
    for (const Json& v : r.at("violations"))
      if (v.is_string() && v.get<std::string>().starts_with(directive)) return true;
    return false;
  };
  EXPECT_TRUE(violated("script-src")) << r.at("violations");
  EXPECT_TRUE(violated("connect-src")) << r.at("violations");
  // The echo command must return its object unchanged, non-ASCII text included.
  EXPECT_EQ(r.at("echo"), Json({{"s", "\xC3\xA9"}, {"x", 1}}));
  EXPECT_EQ(r.at("unknown"), "command nope not found");
  EXPECT_EQ(r.at("unknownType"), "string");
  EXPECT_EQ(r.at("fail"), "it failed on purpose");
  EXPECT_EQ(r.at("badArgs"), "invalid arguments for command echo: expected an object");
  EXPECT_TRUE(r.at("throws").get<std::string>().starts_with("command throws failed: ")) << r.at("throws");
  EXPECT_EQ(r.at("threaded"), "from a thread");
  // The literal is split after the escape because a hex escape keeps reading hex digits, and
  // without the split "b" would become part of it. The payload must reach the page with its
  // markup-like text intact.
  EXPECT_EQ(r.at("event"), Json({{"event", "ping"}, {"payload", {{"n", 1}, {"text", "a</script>\xE2\x80\xA8" "b"}}}}));
  EXPECT_EQ(r.at("pong"), 2);
  EXPECT_EQ(r.at("unlistenedCalls"), 0);
  EXPECT_EQ(r.at("images"), Json({"load", "error", "error"}));  // served, unknown, truncated
  EXPECT_EQ(r.at("windowOpen"), "refused");

  // The page is expected to still be index.html, now with a fragment, after whatever the probe
  // tried in order to leave it.
  EXPECT_TRUE(run.json.at("still_here").at("href").get<std::string>().starts_with("ostrand://localhost/index.html#"))
      << run.json.at("still_here");
  EXPECT_EQ(run.json.at("second").at("path"), "/second.html");
  EXPECT_EQ(run.json.at("connections"), 0);
  // A page in a window other than "main" is answered by the shell, never by the handler.
  EXPECT_EQ(run.json.at("other_title"), "rejected:commands are not allowed from this page");
  EXPECT_EQ(run.json.at("handler_saw_other"), false);
}

// In both modes the shell reports the exit request with no code ("exit none"). With "prevent" the
// probe ends with its own code 7 and sees no window left; with "allow" it ends with 0.
TEST_F(ShellRun, ClosingTheLastWindowAsksToExitWithoutACode) {
  struct Case {
    std::string mode;
    int code;
    Json events;
  } cases[] = {
      {"prevent", 7, Json({"destroyed main", "exit none", "no window"})},
      {"allow", 0, Json({"destroyed main", "exit none"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ProbeRun run = run_probe({"close", c.mode});
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_EQ(run.json, c.events);
  }
}

// The probe starts a first instance in cwd and then a second launch. The second must exit 0
// silently and hand over its full argv, including the argument with a space and the trailing empty
// one, exactly once.
TEST_F(ShellRun, SecondLaunchHandsOverArgumentsAndFolderAndEndsWithZero) {
  testkit::TempHome home;
  fs::path cwd = home.path() / "a folder";
  fs::create_directories(cwd);
  ProbeRun run = run_probe({"instance", cwd.string()});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.json.at("second_exit"), 0);
  EXPECT_EQ(run.json.at("second_stdout"), "");
  Json args = Json::array({OSTRAND_SHELL_PROBE, "second", "--hidden", "two words", ""});
  EXPECT_EQ(run.json.at("forwards"), Json::array({Json{{"args", args}, {"cwd", cwd.string()}}}));
}

TEST_F(ShellRun, WithoutASessionBusASecondLaunchStillReachesTheFirst) {
  testkit::TempHome home;
  fs::path cwd = home.path() / "a folder";
  fs::create_directories(cwd);
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env env;
  } cases[] = {
      {"bus address that leads nowhere", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}},
      {"no bus address, no runtime folder",
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing false adds --no-bus, so the session starts no bus. Each case then removes or breaks
    // the bus address on top of that.
    ProbeRun run = run_probe({"instance", cwd.string()}, false, c.env);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.json.at("second_exit"), 0);
    Json args = Json::array({OSTRAND_SHELL_PROBE, "second", "--hidden", "two words", ""});
    EXPECT_EQ(run.json.at("forwards"), Json::array({Json{{"args", args}, {"cwd", cwd.string()}}}));
  }
  // Without XDG_RUNTIME_DIR the lock lives in a folder of this user alone.
  struct stat st {};
  // The path holds the uid, so users on one machine get separate lock folders. lstat does not
  // follow a link, so a symlink planted there fails the mode and owner checks.
  fs::path fallback = "/tmp/dev.ostrand.shellprobe-" + std::to_string(::getuid());
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ShellRun, WithoutASessionBusTheProgramRunsAlone) {
  // Only "setup ran" on stdout is checked here: with no bus the program must still start and exit
  // 0.
  ProbeRun run = run_probe({"alone"}, false, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("setup ran"), std::string::npos) << run.out;
}

TEST_F(ShellRun, FailedSetupEndsTheProgramWithItsMessage) {
  // A failed setup must end with code 1 and print its message, newline included, on stderr.
  ProbeRun run = run_probe({"setup_fails"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("the tray menu could not be made\n"), std::string::npos) << run.err;
}

TEST_F(ShellRun, FacilitiesFromAnyThread) {
  testkit::TempHome home;
  // Exit code 9 is the value the facilities mode is expected to end with. The TempHome keeps the
  // config and autostart writes out of the real home.
  ProbeRun run = run_probe({"facilities"});
  ASSERT_EQ(run.code, 9) << run.out << run.err;
  const Json& s = run.json;
  EXPECT_EQ(s.at("managed_first"), true);
  EXPECT_EQ(s.at("managed_again"), false);
  EXPECT_EQ(s.at("config_dir"), (home.config_dir() / "dev.ostrand.shellprobe").string());
  EXPECT_EQ(s.at("before"), false);
  EXPECT_EQ(s.at("enable"), "ok");
  EXPECT_EQ(s.at("after_enable"), true);
  EXPECT_EQ(s.at("disable"), "ok");
  EXPECT_EQ(s.at("after_disable"), false);
  EXPECT_EQ(s.at("window_from_thread"), "main");
  EXPECT_EQ(s.at("window_lookup"), true);
  EXPECT_EQ(s.at("missing_lookup"), true);
  EXPECT_EQ(s.at("tray_icon"), "main");
  EXPECT_EQ(s.at("tray_icon_twice"), "a tray icon with the id \"main\" already exists");
  EXPECT_EQ(s.at("tray_lookup"), true);
  EXPECT_EQ(s.at("bad_image"), "image data does not match its size");
  EXPECT_EQ(s.at("tooltip"), "ok");
  // Calls made from several threads are expected to run in the order they were issued.
  EXPECT_EQ(s.at("order"), Json({0, 1, 2, 3, 4}));
  EXPECT_EQ(s.at("nul_tooltip"), "the tooltip holds a NUL character");
  EXPECT_EQ(s.at("nul_menu"), "a menu label holds a NUL character");
  EXPECT_EQ(s.at("nul_title"), "the window title holds a NUL character");
  // A lookup with a NUL in its id reports false rather than failing.
  EXPECT_EQ(s.at("nul_window_lookup"), false);
  EXPECT_EQ(s.at("nul_url"), "the link holds a NUL character");

  // The probe is expected to leave an enabled autostart entry behind here, even though the checks
  // above show it disabled.
  fs::path entry = home.config_dir() / "autostart" / "Probe.desktop";
  auto text = read_file(entry);
  ASSERT_TRUE(text) << entry;
  // Exec must hold the program path in double quotes followed by --hidden, on a line of its own.
  EXPECT_NE(text->find("\nExec=\"" + std::string(OSTRAND_SHELL_PROBE) + "\" --hidden\n"), std::string::npos) << *text;
  std::string validator = find_program("desktop-file-validate");
  // This tool is required only by this case, so it is checked here and not in SetUp.
  ASSERT_FALSE(validator.empty());
  platform::ProcessSpec desc;
  desc.argv = {validator, entry.string()};
  auto checked = platform::run_process(desc);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->code, 0) << checked->out << checked->err;
}

}  // namespace

namespace {

TEST_F(ShellRun, NotificationsArePlainText) {
  // Both cases send this title and expect it back unchanged as the summary, whatever kind of
  // server receives it.
  const std::string title = "Tom & Jerry <b>";
  struct Case {
    std::string server;
    std::string body;  // as the server receives it
  } cases[] = {
      // A server that reads markup gets it escaped; one that does not gets the text as it is.
      {"markup", "Settings \xE2\x86\x92 &lt;i&gt;General&lt;/i&gt; &amp; &apos;more&apos; \xEF\xBF\xBD"},
      {"plain", "Settings \xE2\x86\x92 <i>General</i> & 'more' \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    ProbeRun run = run_probe({"notify", c.server});
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // Each case sends one notification from the main loop and one from another thread. Both must
    // succeed and arrive in that order.
    EXPECT_EQ(run.json.at("from_loop"), "ok");
    EXPECT_EQ(run.json.at("from_thread"), "ok");
    // A NUL is rejected before anything is sent, so neither of these appears in received.
    EXPECT_EQ(run.json.at("nul_title"), "failed: the notification holds a NUL character");
    EXPECT_EQ(run.json.at("nul_body"), "failed: the notification holds a NUL character");
    EXPECT_EQ(run.json.at("received"),
              Json::array({Json{{"app", "Probe"}, {"summary", title}, {"body", c.body}},
                           Json{{"app", "Probe"}, {"summary", "second"}, {"body", "from a thread"}}}));
  }
}

TEST_F(ShellRun, NotificationWithoutAServerFails) {
  // With no server, only the shape of the failure is fixed: "failed: " followed by some non-empty
  // reason.
  ProbeRun run = run_probe({"notify", "none"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_TRUE(run.json.at("from_loop").get<std::string>().starts_with("failed: ")) << run.json;
  EXPECT_GT(run.json.at("from_loop").get<std::string>().size(), std::string("failed: ").size());
}

TEST_F(ShellRun, ANotificationServerThatNeverAnswersHoldsUpNothing) {
  // With a server that never replies, the main loop must keep running, a call from a thread must
  // return within a second, and the tray must still work.
  ProbeRun run = run_probe({"notify", "silent"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.json.at("loop_ran_before_answer"), true) << run.json;
  EXPECT_LT(run.json.at("thread_call_ms").get<int>(), 1000) << run.json;
  EXPECT_EQ(run.json.at("tray_icon"), "made");
}

TEST_F(ShellRun, TrayIconClicksAndMenu) {
  // These tools are needed only here: one provides a tray to host the icon, the other drives the
  // clicks and keys.
  for (const char* tool : {"trayer", "xdotool"}) ASSERT_FALSE(find_program(tool).empty()) << tool << " is not installed";
  ProbeRun run = run_probe({"tray"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // A left click is reported and opens no menu; the right click's menu is the last one set,
  // with the disabled item and the separator skipped by the keys.
  EXPECT_EQ(run.json.at("pointer"), Json({"click left pressed", "click left released", "click right pressed"}));
  // Only "first" is reached, so the disabled item and the separator were passed over by the key
  // presses.
  EXPECT_EQ(run.json.at("menu"), Json({"first"}));
}

}  // namespace
