/*
 * Tests the tray menu actions against a fake shell app. ActionRig swaps the command-line runner
 * for a hook that logs each argument list and answers from a results map, and swaps the clock for
 * a value the test moves by hand, so hold times can be checked exactly. With inline threads an
 * action has finished when the call returns, so each case can inspect runs, opened views,
 * autostart calls and exit codes at once. Tests built with real threads instead wait on the app
 * until the runs appear. The last two tests skip the hook and go through the real runner with a
 * fake Node.js set up through environment variables.
 */
#include "tray/menu_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>

#include "fixtures/fake_node.h"
#include "fixtures/temp_home.h"
#include "tray/cli_runner.h"
#include "tray/presentation.h"
#include "tray/records.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::views_opened;
using Args = std::vector<std::string>;

// Records every command-line run and answers success unless a run's words are listed as failing.
struct ActionRig : Rig {
  // Temporary home whose config dir is handed to the app, so settings and records written in one
  // case stay out of every other case.
  testkit::TempHome home;
  // Guards runs: with real threads the hook appends on worker threads while the test thread reads
  // cli_runs.
  std::mutex mutex;
  std::vector<Args> runs;
  // Argument lists mapped to the success the hook reports; an argument list not in the map
  // succeeds.
  std::map<Args, bool> results;
  // Called at the start of every run, before the mutex is taken. It may therefore block, move the
  // clock or write records without deadlocking against cli_runs on the test thread.
  std::function<void()> during_run;
  // Returned by hooks->now. The tests start it at 500s and advance it inside during_run.
  MonotonicClock::time_point now{500s};

  explicit ActionRig(bool inline_threads = true) : Rig(inline_threads) {
    app.set_config_dir(home.config_dir() / "dev.ostrand.tray");
    hooks->now = [this] { return now; };
    hooks->run_cli_ok = [this](const Args& args) {
      // during_run goes first and outside the lock, so a callback that blocks (as in
      // QuitWaitsForTheStop) still leaves cli_runs usable.
      if (during_run) during_run();
      std::lock_guard lock(mutex);
      runs.push_back(args);
      auto it = results.find(args);
      return it == results.end() || it->second;
    };
  }
  // Waits until Rig's running counter reaches zero, so no action thread is still touching the
  // rig's members when they are destroyed.
  ~ActionRig() { app.wait_until([this] { return running.load() == 0; }); }
  // Returns a copy taken under the lock, so comparing it never races a worker that is appending.
  std::vector<Args> cli_runs() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

// Each menu id is dispatched once with inline threads. Ids that differ only by case or by a
// trailing space, the disabled status item and the empty id must do nothing at all.
TEST(TrayMenuActions, Dispatch) {
  struct Case {
    std::string id;
    std::vector<Args> runs;
    std::vector<std::string> views;
    std::vector<std::string> autostart;
    std::vector<int> exits;
  };
  const Case cases[] = {
      {"open", {}, {""}, {}, {}},
      {"editor", {}, {""}, {}, {}},  // no app mode: the Manager without a view
      {"signin", {}, {"signin"}, {}, {}},
      {"update", {}, {"update"}, {}, {}},
      {"start", {{"daemon", "start"}}, {}, {}, {}},
      {"phone", {{"daemon", "start"}}, {}, {}, {}},
      {"stop", {{"daemon", "stop"}}, {}, {}, {}},
      {"restart", {{"daemon", "stop"}, {"daemon", "start"}}, {}, {}, {}},
      {"alerts", {{"alerts", "off"}}, {}, {}, {}},
      {"autostart", {}, {}, {"enable"}, {}},
      {"quit", {}, {}, {}, {0}},
      {"Open", {}, {}, {}, {}},
      {"status", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
      {"quit ", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    ActionRig rig;
    // Creates the tray icon so that actions which redraw have a target.
    rig.app.main_icon();
    // Alerts start on, so the "alerts" id flips them and the expected run is "alerts off".
    alerts_record(rig.app).set({kAlertsOn, std::nullopt});
    handle_menu_event(rig.app, c.id);
    EXPECT_EQ(rig.cli_runs(), c.runs);
    EXPECT_EQ(views_opened(rig.app.log), c.views);
    EXPECT_EQ(rig.app.autostart_calls(), c.autostart);
    EXPECT_EQ(rig.app.exit_codes(), c.exits);
  }
}

// Launch at login is flipped from the value read at that moment. A failing enable is dropped
// silently: there is no redraw and no view is opened.
TEST(TrayMenuActions, AutostartItemFlipsAndDropsErrors) {
  {
    ActionRig rig;
    auto icon = rig.app.main_icon();
    rig.app.set_autostart(true);
    handle_menu_event(rig.app, "autostart");
    EXPECT_EQ(rig.app.autostart_calls(), Args{"disable"});
    EXPECT_FALSE(rig.app.autostart_on());
    // A successful flip redraws once, so the check mark follows the new value.
    EXPECT_EQ(icon->menu_calls(), 1);
  }
  {
    ActionRig rig;
    auto icon = rig.app.main_icon();
    rig.app.autostart_error = "registry refused";
    handle_menu_event(rig.app, "autostart");
    EXPECT_EQ(rig.app.autostart_calls(), Args{"enable"});
    EXPECT_EQ(icon->menu_calls(), 0);  // no redraw, nothing shown
    EXPECT_TRUE(views_opened(rig.app.log).empty());
  }
}

// Restart runs stop and then start, and skips the start when the stop fails. Any failed run opens
// the "overview" view. rig.woken() must hold in every case, whether the runs failed or not.
TEST(TrayMenuActions, AgentActions) {
  struct Case {
    std::string word;
    bool stop_ok, start_ok;
    std::vector<Args> runs;
    std::vector<std::string> views;
  };
  const Args stop{"daemon", "stop"}, start{"daemon", "start"};
  const Case cases[] = {
      {"start", true, true, {start}, {}},
      {"start", true, false, {start}, {"overview"}},
      {"stop", true, true, {stop}, {}},
      {"stop", false, true, {stop}, {"overview"}},
      {"restart", false, true, {stop}, {"overview"}},
      {"restart", true, true, {stop, start}, {}},
      {"restart", true, false, {stop, start}, {"overview"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " stop " + (c.stop_ok ? "ok" : "fails") + ", start " + (c.start_ok ? "ok" : "fails"));
    ActionRig rig;
    rig.results[stop] = c.stop_ok;
    rig.results[start] = c.start_ok;
    run_agent_action(rig.app, c.word);
    EXPECT_EQ(rig.cli_runs(), c.runs);
    EXPECT_TRUE(rig.woken());
    EXPECT_EQ(views_opened(rig.app.log), c.views);
  }
}

// The value read before the run is flipped and sent as "alerts on" or "alerts off". On success the
// flipped value is stored with a hold. On failure the value read is kept, no hold is set and
// "settings" opens. An unknown value starts no run.
TEST(TrayMenuActions, AlertsSwitch) {
  struct Case {
    const char* name;
    std::uint8_t read;
    bool cli_ok;
    bool refresher_writes_between;  // the refresher stores "unknown" while the run goes on
    std::vector<Args> runs;
    std::uint8_t value_after;
    bool hold;
    int redraws;
    std::vector<std::string> views;
  };
  const Case cases[] = {
      {"off to on", 0, true, false, {{"alerts", "on"}}, 1, true, 1, {}},
      {"on to off", 1, true, false, {{"alerts", "off"}}, 0, true, 1, {}},
      {"the value read wins", 0, true, true, {{"alerts", "on"}}, 1, true, 1, {}},
      {"fails from off", 0, false, false, {{"alerts", "on"}}, 0, false, 1, {"settings"}},
      {"fails from on", 1, false, false, {{"alerts", "off"}}, 1, false, 1, {"settings"}},
      {"unknown does nothing", 2, true, false, {}, 2, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRig rig;
    auto icon = rig.app.main_icon();
    alerts_record(rig.app).set({c.read, std::nullopt});
    rig.results[{"alerts", "on"}] = c.cli_ok;
    rig.results[{"alerts", "off"}] = c.cli_ok;
    // Every run moves the clock 7s forward. In one case it also stores "unknown" while the run is
    // still going.
    rig.during_run = [&] {
      rig.now += 7s;  // the hold counts from the end of the run
      if (c.refresher_writes_between) alerts_record(rig.app).with([](Alerts& a) { a.value = kAlertsUnknown; });
    };
    toggle_alerts(rig.app);
    EXPECT_EQ(rig.cli_runs(), c.runs);
    Alerts after = alerts_record(rig.app).get();
    EXPECT_EQ(after.value, c.value_after);
    EXPECT_EQ(after.hold_until.has_value(), c.hold);
    // The hold runs from the end of the run: 500s + 7s = 507s, plus kAlertsHold of 65s gives 572s.
    if (c.hold) {
      EXPECT_EQ(*after.hold_until, MonotonicClock::time_point(500s + 7s + 65s));
    }
    EXPECT_EQ(icon->menu_calls(), c.redraws);
    EXPECT_EQ(views_opened(rig.app.log), c.views);
    // After a redraw the menu must match the stored value: no alerts item while the value is
    // unknown, otherwise an item checked exactly when alerts are on.
    if (c.redraws) {
      const shell::Menu menu = icon->menu();
      const auto* item = testing::find_item(menu, "alerts");
      if (after.value == kAlertsUnknown) {
        EXPECT_EQ(item, nullptr);
      } else {
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->checked, after.value == kAlertsOn);
      }
    }
  }
}

// Neither 7 nor kAlertsUnknown is a value the toggle flips, so neither starts a run.
TEST(TrayMenuActions, AlertsToggleIgnoresAnUnknownValue) {
  ActionRig rig;
  run_alerts_toggle(rig.app, 7);
  run_alerts_toggle(rig.app, kAlertsUnknown);
  EXPECT_TRUE(rig.cli_runs().empty());
}

// Only Connecting, Online and ScreenShared run "daemon stop". The exit code is 0 whether or not
// that stop succeeds.
TEST(TrayMenuActions, Quit) {
  struct Case {
    AgentKind kind;
    bool stop_ok;
    bool expect_stop;
  };
  const Case cases[] = {
      {AgentKind::SignedOut, true, false}, {AgentKind::Stopped, true, false},   {AgentKind::Local, true, false},
      {AgentKind::Connecting, true, true}, {AgentKind::Online, false, true},    {AgentKind::ScreenShared, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    ActionRig rig;
    // Current decides whether quit stops the agent first; the second number is the session count.
    current_record(rig.app).set({{c.kind, 1}});
    rig.results[{"daemon", "stop"}] = c.stop_ok;
    quit_from_tray(rig.app);
    EXPECT_EQ(rig.cli_runs().size(), c.expect_stop ? 1u : 0u);
    EXPECT_EQ(rig.app.exit_codes(), std::vector<int>{0});
  }
}

// With real threads, the exit must wait until the blocked stop run returns.
TEST(TrayMenuActions, QuitWaitsForTheStop) {
  ActionRig rig(false);  // real threads
  current_record(rig.app).set({{AgentKind::Online, 0}});
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  rig.during_run = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  handle_menu_event(rig.app, "quit");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  // A short pause gives an early exit time to appear. It makes a wrong order likely to be caught
  // but cannot prove its absence.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rig.app.exit_codes().empty());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Once the run is released the exit follows, with code 0.
  EXPECT_TRUE(rig.app.wait_until([&] { return !rig.app.exit_codes().empty(); }));
  EXPECT_EQ(rig.app.exit_codes(), std::vector<int>{0});
}

// Four ids with real threads: start, stop, restart (two runs) and alerts make 5 runs. Every run
// must happen off the calling thread.
TEST(TrayMenuActions, ActionsRunOffTheCallingThread) {
  ActionRig rig(false);
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::vector<std::thread::id> threads;
  rig.during_run = [&] {
    std::lock_guard lock(m);
    threads.push_back(std::this_thread::get_id());
  };
  alerts_record(rig.app).set({kAlertsOff, std::nullopt});
  for (const char* id : {"start", "stop", "restart", "alerts"}) handle_menu_event(rig.app, id);
  EXPECT_TRUE(rig.app.wait_until([&] { return rig.cli_runs().size() == 5; }));
  std::lock_guard lock(m);
  for (auto id : threads) EXPECT_NE(id, caller);
}

// The real runner with a fake Node.js that logs its arguments and exits with a chosen code.
TEST(TrayMenuActions, DaemonCommandThroughTheRealRunner) {
  // Each case points the environment at the fake: OSTRAND_NODE at its script, OSTRAND_CLI_ENTRY at
  // an empty entry file, FAKE_NODE_LOG at the file the fake records into, and FAKE_NODE_EXIT at
  // the exit code, or unset for the fake's default.
  struct Case {
    const char* verb;
    const char* exit_code;  // nullptr: the fake's default
    bool ok;
  };
  const Case cases[] = {
      {"stop", "0", true},
      {"stop", "3", false},
      {"start", nullptr, false},  // the fake's "daemon start" fails without a port to write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + (c.exit_code ? c.exit_code : "default"));
    // A plain Rig has no run_cli_ok hook, so run_daemon_command uses the real runner.
    Rig rig;  // no command-line hook
    testkit::TempHome home;
    const auto entry = home.path() / "ostrand.mjs";
    const auto log = home.path() / "node.log";
    // The entry exists but is empty; NoAgentScriptCountsAsFailure covers an entry that is absent.
    testkit::write_file(entry, "");
    ::setenv("OSTRAND_NODE", testkit::fake_node_script().c_str(), 1);
    ::setenv("OSTRAND_CLI_ENTRY", entry.c_str(), 1);
    ::setenv("FAKE_NODE_LOG", log.c_str(), 1);
    if (c.exit_code) {
      ::setenv("FAKE_NODE_EXIT", c.exit_code, 1);
    } else {
      ::unsetenv("FAKE_NODE_EXIT");
    }
    EXPECT_EQ(run_daemon_command(rig.app, c.verb), c.ok);
    auto runs = testkit::read_fake_node_log(log);
    // Exactly one run per call, whether the run succeeded or failed.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, (Args{"daemon", c.verb}));
    EXPECT_EQ(runs[0].force_color, "0");
  }
}

// An entry path that does not exist makes run_daemon_command return false. The setup starter is a
// no-op for the call and is cleared with nullptr afterwards so it does not carry over into other
// tests.
TEST(TrayMenuActions, NoAgentScriptCountsAsFailure) {
  Rig rig;
  testkit::TempHome home;
  ::setenv("OSTRAND_CLI_ENTRY", (home.path() / "missing.mjs").c_str(), 1);
  ::setenv("OSTRAND_NODE", testkit::fake_node_script().c_str(), 1);
  testing::set_setup_starter([] {});
  EXPECT_FALSE(run_daemon_command(rig.app, "stop"));
  testing::set_setup_starter(nullptr);
}

}  // namespace
}  // namespace ostrand::tray
