/*
 * Tests activation against the fake App from Rig, with hooks that record CLI runs, state fetches
 * and editor openings under one mutex. With the default rig, results can be checked right after
 * each call. ActivationRig(false) runs bodies on other threads, and the destructor waits until
 * none is running. The table test covers each app mode and agent kind. The other tests cover the
 * Manager's page and script, reuse of an open window, re-creation after closing, silent failure,
 * and two openings racing.
 */
#include "tray/activation.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fixtures/temp_home.h"
#include "tray/records.h"
#include "tray/settings.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::views_opened;
using Args = std::vector<std::string>;

// The mutex guards the counters and recorded runs, because with real threads the hooks run off the
// test thread.
struct ActivationRig : Rig {
  testkit::TempHome home;
  std::mutex mutex;
  std::vector<Args> runs;
  bool cli_ok = true;
  int fetches = 0;
  int editors = 0;
  AgentKind kind = AgentKind::Stopped;

  explicit ActivationRig(bool inline_threads = true) : Rig(inline_threads) {
    // Each rig gets its own config folder inside a fresh temporary home, so a mode written in one
    // case does not carry into the next.
    app.set_config_dir(home.config_dir() / "dev.ostrand.tray");
    // Reports the kind the case set, with 0 as the second status field, and counts the fetch.
    hooks->fetch_state = [this] {
      std::lock_guard lock(mutex);
      ++fetches;
      StateSnapshot s;
      s.status = {kind, 0};
      return s;
    };
    // Records every CLI run and answers with cli_ok, which decides whether the daemon start
    // succeeds.
    hooks->run_cli_ok = [this](const Args& args) {
      std::lock_guard lock(mutex);
      runs.push_back(args);
      return cli_ok;
    };
    hooks->open_editor = [this](shell::App&) {
      std::lock_guard lock(mutex);
      ++editors;
    };
  }
  // Waits for spawned bodies still running before the members they reach through this are
  // destroyed.
  ~ActivationRig() { app.wait_until([this] { return running.load() == 0; }); }
};

TEST(TrayActivation, WhatOpeningDoes) {
  struct Case {
    const char* name;
    const char* mode;  // nullptr: never chosen
    AgentKind kind;
    bool cli_ok;
    std::vector<Args> runs;
    bool woken;
    std::vector<std::string> views;
    int editors;
    int fetches;
  };
  const Args start{"daemon", "start"};
  // For "full, stopped, start fails" the expected trace is one daemon start, a wake, the overview
  // view and no editor. In every row that is not full mode, nothing is fetched and the Manager
  // opens with the empty view; "FULL" shows that the mode comparison is case-sensitive.
  const Case cases[] = {
      {"full, signed out", "full", AgentKind::SignedOut, true, {}, false, {"signin"}, 0, 1},
      {"full, stopped, start exits 0", "full", AgentKind::Stopped, true, {start}, true, {}, 1, 1},
      {"full, stopped, start fails", "full", AgentKind::Stopped, false, {start}, true, {"overview"}, 0, 1},
      {"full, local", "full", AgentKind::Local, true, {}, false, {}, 1, 1},
      {"full, connecting", "full", AgentKind::Connecting, true, {}, false, {}, 1, 1},
      {"full, online", "full", AgentKind::Online, true, {}, false, {}, 1, 1},
      {"full, screen shared", "full", AgentKind::ScreenShared, true, {}, false, {}, 1, 1},
      {"agent", "agent", AgentKind::Online, true, {}, false, {""}, 0, 0},
      {"not chosen", nullptr, AgentKind::Stopped, true, {}, false, {""}, 0, 0},
      {"FULL is not full", "FULL", AgentKind::Stopped, true, {}, false, {""}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivationRig rig;
    // A null mode leaves the setting unwritten, as in the "not chosen" row.
    if (c.mode) write_tray_setting(rig.app, kAppModeKey, std::string(c.mode));
    rig.kind = c.kind;
    rig.cli_ok = c.cli_ok;
    activate_app(rig.app);
    EXPECT_EQ(rig.runs, c.runs);
    // Only the two stopped rows expect a wake, because only that branch requests a refresh.
    EXPECT_EQ(rig.woken(), c.woken);
    EXPECT_EQ(views_opened(rig.app.log), c.views);
    EXPECT_EQ(rig.editors, c.editors);
    EXPECT_EQ(rig.fetches, c.fetches);
  }
}

// With real threads the editor count is awaited through wait_until rather than read at once. The
// editor hook's thread id is then compared with the caller's.
TEST(TrayActivation, FullModeRunsOnAThreadOfItsOwn) {
  ActivationRig rig(false);
  write_tray_setting(rig.app, kAppModeKey, "full");
  rig.kind = AgentKind::Online;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  rig.hooks->open_editor = [&](shell::App&) {
    std::lock_guard lock(rig.mutex);
    ran_on = std::this_thread::get_id();
    ++rig.editors;
  };
  activate_app(rig.app);
  EXPECT_TRUE(rig.app.wait_until([&] {
    std::lock_guard lock(rig.mutex);
    return rig.editors == 1;
  }));
  // ran_on was written on the other thread, so it is read under the same lock.
  std::lock_guard lock(rig.mutex);
  EXPECT_NE(ran_on, caller);
}

TEST(TrayActivation, PageAndScript) {
  EXPECT_EQ(manager_page(std::nullopt), "index.html");
  EXPECT_EQ(manager_page("settings"), "index.html#settings");
  EXPECT_EQ(hash_script("signin"), "location.hash = \"signin\"");
  // Only the quote and the backslash are escaped. The closing script tag passes through unchanged
  // inside the string literal.
  EXPECT_EQ(hash_script("a\"b\\</script>"), "location.hash = \"a\\\"b\\\\</script>\"");
}

TEST(TrayActivation, NewWindow) {
  ActivationRig rig;
  open_manager(rig.app, "signin");
  auto specs = rig.app.window_specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].label, "main");
  EXPECT_EQ(specs[0].url, "index.html#signin");
  EXPECT_EQ(specs[0].title, "Ostrand Agent");
  EXPECT_EQ(specs[0].width, 900);
  EXPECT_EQ(specs[0].height, 620);
  EXPECT_EQ(specs[0].min_width, 420);
  EXPECT_EQ(specs[0].min_height, 460);
  // A new window is only created and focused. Unminimize and show are sent only to an existing
  // window.
  EXPECT_EQ(rig.app.log.entries(), (Args{"create index.html#signin", "focus"}));
  EXPECT_NE(main_webview_window(rig.app), nullptr);
}

TEST(TrayActivation, OpenWindow) {
  struct Case {
    std::optional<std::string> view;
    Args log;
  };
  const Case cases[] = {
      {"update", {"eval location.hash = \"update\"", "unminimize", "show", "focus"}},
      {std::nullopt, {"unminimize", "show", "focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view.value_or("no view"));
    ActivationRig rig;
    // The first opening creates the window. The log is then cleared, so only the second opening's
    // calls are compared.
    open_manager(rig.app, "overview");
    rig.app.log.clear();
    open_manager(rig.app, c.view);
    EXPECT_EQ(rig.app.log.entries(), c.log);
    EXPECT_EQ(rig.app.window_specs().size(), 1u);
  }
}

TEST(TrayActivation, ClosedWindowIsMadeAnew) {
  ActivationRig rig;
  open_manager(rig.app, std::nullopt);
  // Closing removes the window, so the next opening creates a second one at the new view.
  rig.app.close_window("main");
  EXPECT_EQ(main_webview_window(rig.app), nullptr);
  open_manager(rig.app, "settings");
  EXPECT_EQ(views_opened(rig.app.log), (Args{"", "settings"}));
  EXPECT_EQ(rig.app.window_specs().size(), 2u);
}

TEST(TrayActivation, FailedCreationIsSilent) {
  ActivationRig rig;
  // A failed creation logs nothing and leaves no window, so the next opening creates one.
  rig.app.fail_create = true;
  open_manager(rig.app, "overview");
  EXPECT_TRUE(rig.app.log.entries().empty());
  rig.app.fail_create = false;
  open_manager(rig.app, "overview");  // a later opening tries again
  EXPECT_EQ(rig.app.log.entries(), (Args{"create index.html#overview", "focus"}));
}

TEST(TrayActivation, OpeningsAtOnceMakeOneWindow) {
  ActivationRig rig(false);
  // Both openings find no window before either creates one.
  std::barrier both(2);
  // before_create holds each opening until both have looked for "main" and found none, so both try
  // to create it.
  rig.app.before_create = [&] { both.arrive_and_wait(); };
  open_manager(rig.app, "overview");
  open_manager(rig.app, "settings");
  EXPECT_TRUE(rig.app.wait_until([&] { return rig.running.load() == 0; }));
  auto specs = rig.app.window_specs();
  // Only one creation succeeds, and the other fails silently. The log therefore holds one create,
  // at whichever view won, and one focus.
  ASSERT_EQ(specs.size(), 1u);
  auto entries = rig.app.log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "create " + specs[0].url);
  EXPECT_EQ(entries[1], "focus");
}

}  // namespace
}  // namespace ostrand::tray
