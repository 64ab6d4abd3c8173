/*
 * Tests the refresher's pure steps with tables: answer parsing, update notices, the alerts hold
 * and change detection. Scripted cycles run through the test hooks and check redraws,
 * notifications and records across steps. Real child processes check the desktop helper's
 * lifecycle, a thread running state_refresher checks wake-up handling, and a loopback agent
 * carries answers end to end into the tooltip.
 */
#include "tray/refresher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "fixtures/fake_node.h"
#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "tray/presentation.h"
#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using testing::find_item;
using testing::Notice;
using testing::Rig;
using namespace std::chrono_literals;

Json json(const char* text) {
  auto v = parse_json(text);
  // A parse failure is reported and the case goes on with a null Json.
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

TEST(StateRefresher, SnapshotFromAnswers) {
  struct Case {
    const char* answer;  // nullptr: the request failed
    bool device;
    AgentStatus status;
    std::uint8_t alerts;
    bool helper;
  };
  // Non-boolean flags do not count, so {"local":1,"tunnelConnected":true} is Online. screenViewers
  // counts only as an unsigned integer of at least 1, so 1.0, 2e0, -1, 0 and "1" all fall back to
  // Connecting.
  const Case cases[] = {
      {nullptr, true, {AgentKind::Stopped, 0}, 2, false},
      {nullptr, false, {AgentKind::SignedOut, 0}, 2, false},
      {"null", false, {AgentKind::Connecting, 0}, 2, false},
      {"[]", false, {AgentKind::Connecting, 0}, 2, false},
      {R"("local")", false, {AgentKind::Connecting, 0}, 2, false},
      {"{}", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"local":true,"screenViewers":2})", false, {AgentKind::Local, 0}, 2, false},
      {R"({"local":1,"tunnelConnected":true})", false, {AgentKind::Online, 0}, 2, false},
      {R"({"screenViewers":1})", false, {AgentKind::ScreenShared, 0}, 2, false},
      {R"({"screenViewers":7,"tunnelConnected":true})", false, {AgentKind::ScreenShared, 0}, 2, false},
      {R"({"screenViewers":1.0})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"screenViewers":2e0})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"screenViewers":-1})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"screenViewers":0})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"screenViewers":"1"})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"tunnelConnected":true})", false, {AgentKind::Online, 0}, 2, false},
      {R"({"tunnelConnected":true,"sessions":[1,{},null]})", false, {AgentKind::Online, 3}, 2, false},
      {R"({"tunnelConnected":true,"sessions":{"a":1}})", false, {AgentKind::Online, 0}, 2, false},
      {R"({"tunnelConnected":"true"})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"claudeAlerts":true})", false, {AgentKind::Connecting, 0}, 1, false},
      {R"({"claudeAlerts":false})", false, {AgentKind::Connecting, 0}, 0, false},
      {R"({"claudeAlerts":"on"})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"claudeAlerts":1})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"desktopHelper":"wanted"})", false, {AgentKind::Connecting, 0}, 2, true},
      {R"({"desktopHelper":"Wanted"})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"desktopHelper":true})", false, {AgentKind::Connecting, 0}, 2, false},
      {R"({"desktopHelper":"wanted "})", false, {AgentKind::Connecting, 0}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "failed");
    int asked = 0;
    Result<Json> answer = c.answer ? Result<Json>(json(c.answer)) : failure("daemon-down");
    StateSnapshot s = snapshot_from(answer, [&] {
      ++asked;
      return c.device;
    });
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.claude_alerts, c.alerts);
    EXPECT_EQ(s.desktop_helper_wanted, c.helper);
    EXPECT_TRUE(s.updates.empty());
    // The device callback is asked exactly once for a failed request and never for an answer.
    EXPECT_EQ(asked, c.answer ? 0 : 1);
  }
}

TEST(StateRefresher, FailedRequestIgnoresNothingButTheDevice) {
  // Whatever the error text, the request counts as unanswered.
  for (const char* error : {"daemon-down", "HTTP 500", "timed out"}) {
    // The error text is never inspected; any failure with a device id means Stopped.
    StateSnapshot s = snapshot_from(failure(error), [] { return true; });
    EXPECT_EQ(s.status.kind, AgentKind::Stopped);
  }
}

TEST(StateRefresher, UpdateNotices) {
  struct Case {
    const char* updates;
    std::vector<UpdateNotice> expected;
  };
  // An empty version string is accepted and leaves two spaces in the title. A numeric version
  // drops an app item but not an agent item, and a numeric note becomes empty.
  const Case cases[] = {
      {R"([{"what":"agent"}])", {{"agent:", "A Ostrand agent update is ready", ""}}},
      {R"([{"what":"agent","version":"2.1","note":"  fixes \n"}])",
       {{"agent:2.1", "A Ostrand agent update is ready", "  fixes \n"}}},
      {R"([{"what":"app"}])", {}},
      {R"([{"what":"app","version":3}])", {}},
      {R"([{"what":"app","version":"0.9.1"}])", {{"app:0.9.1", "Ostrand app 0.9.1 is available", ""}}},
      {R"([{"what":"app","version":""}])", {{"app:", "Ostrand app  is available", ""}}},
      {R"([{"what":"vscode","version":"1.99","note":5}])", {{"vscode:1.99", "VS Code 1.99 is available", ""}}},
      {R"([{"what":"vscode"}])", {}},
      {R"([{"what":"cli","version":"2"}])", {}},
      {R"([{"what":"Agent"},{"what":1},"agent",null,{}])", {}},
      {R"([{"what":"agent","version":7}])", {{"agent:", "A Ostrand agent update is ready", ""}}},
      {R"([{"what":"app","version":"1","note":"<b>&"},{"what":"agent"}])",
       {{"app:1", "Ostrand app 1 is available", "<b>&"}, {"agent:", "A Ostrand agent update is ready", ""}}},
      {R"({"what":"agent"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates);
    EXPECT_EQ(update_notices(json(c.updates)), c.expected);
    // The same list through the whole answer.
    Json answer = Json::object({{"updates", json(c.updates)}});
    // Wrapping the list in an answer object must give the same notices through snapshot_from.
    EXPECT_EQ(snapshot_from(answer, [] { return false; }).updates, c.expected);
  }
}

TEST(StateRefresher, AlertsHold) {
  // A fixed instant of the steady clock serves as "now" for every case.
  const auto t = MonotonicClock::time_point(100s);
  struct Case {
    const char* name;
    std::uint8_t stored;
    std::optional<MonotonicClock::time_point> hold;
    std::uint8_t fetched;
    std::uint8_t value;
    bool changed;
  };
  // Rows cover an active hold, the boundary where hold_until equals now (over), and an expired
  // hold, with the unknown value on both sides.
  const Case cases[] = {
      {"no hold: fetched wins", 1, std::nullopt, 0, 0, true},
      {"no hold: same", 0, std::nullopt, 0, 0, false},
      {"no hold: unknown", 1, std::nullopt, 2, 2, true},
      {"hold: own switch wins", 1, t + 1ms, 0, 1, false},
      {"hold: unknown fetched gives unknown", 1, t + 10s, 2, 2, true},
      {"hold: a stored unknown sticks", 2, t + 10s, 1, 2, false},
      {"hold exactly now: over", 1, t, 0, 0, true},
      {"hold expired", 1, t - 1ms, 0, 0, true},
      {"hold expired: unknown stored takes the fetched", 2, t - 1s, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertsMerge m = merge_alerts(Alerts{c.stored, c.hold}, c.fetched, t);
    EXPECT_EQ(m.value, c.value);
    EXPECT_EQ(m.changed, c.changed);
  }
}

TEST(StateRefresher, StatusChange) {
  struct Case {
    AgentStatus stored, fetched;
    bool alerts_changed;
    bool changed;
  };
  const Case cases[] = {
      {{AgentKind::Stopped, 0}, {AgentKind::Stopped, 0}, false, false},
      {{AgentKind::Stopped, 0}, {AgentKind::Stopped, 0}, true, true},
      {{AgentKind::Stopped, 0}, {AgentKind::Local, 0}, false, true},
      {{AgentKind::Online, 1}, {AgentKind::Online, 1}, false, false},
      {{AgentKind::Online, 1}, {AgentKind::Online, 2}, false, true},
      {{AgentKind::Online, 0}, {AgentKind::ScreenShared, 0}, false, true},
      {{AgentKind::Connecting, 1}, {AgentKind::Connecting, 4}, false, false},
  };
  // Session counts differ only in the Online and Connecting rows, and only the Online difference
  // counts as a change.
  for (const auto& c : cases) EXPECT_EQ(status_changed(c.stored, c.fetched, c.alerts_changed), c.changed);
}

// Alerts default to 2 (unknown), which matches the record's first value, so alerts cause no change
// unless a step sets them.
StateSnapshot snap(AgentStatus status, std::vector<UpdateNotice> updates = {}, std::uint8_t alerts = 2) {
  StateSnapshot s;
  s.status = status;
  s.updates = std::move(updates);
  s.claude_alerts = alerts;
  return s;
}

TEST(StateRefresher, ScriptedCycles) {
  const UpdateNotice agent{"agent:", "A Ostrand agent update is ready", ""};
  // Differs from `agent` only in its note and keeps the same key.
  const UpdateNotice agent_noted{"agent:", "A Ostrand agent update is ready", "new note"};
  const UpdateNotice app{"app:1.2", "Ostrand app 1.2 is available", "<b>bold</b> & more"};
  struct Step {
    const char* name;
    StateSnapshot snapshot;
    bool redraw;
    std::vector<Notice> new_notices;
  };
  // Each step is checked against the stored state left by the one before. The first Stopped cycle
  // draws nothing because it matches the records' first values. "withdrawn" redraws because the
  // list changed, and "offered anew" redraws but announces nothing because the key is already in
  // notified. "alerts known" redraws on alerts alone, going from unknown to on.
  const Step steps[] = {
      {"first stopped cycle", snap({AgentKind::Stopped, 0}), false, {}},
      {"an update", snap({AgentKind::Stopped, 0}, {agent}), true, {{agent.title, ""}}},
      {"offered again", snap({AgentKind::Stopped, 0}, {agent}), false, {}},
      {"withdrawn", snap({AgentKind::Stopped, 0}), true, {}},
      {"offered anew: not announced", snap({AgentKind::Stopped, 0}, {agent}), true, {}},
      {"only its note changed", snap({AgentKind::Stopped, 0}, {agent_noted}), true, {}},
      {"twice in one list, text passed as it is", snap({AgentKind::Stopped, 0}, {agent_noted, app, app}), true,
       {{app.title, app.note}}},
      {"online", snap({AgentKind::Online, 1}, {agent_noted, app, app}), true, {}},
      {"unchanged", snap({AgentKind::Online, 1}, {agent_noted, app, app}), false, {}},
      {"sessions", snap({AgentKind::Online, 2}, {agent_noted, app, app}), true, {}},
      {"alerts known", snap({AgentKind::Online, 2}, {agent_noted, app, app}, 1), true, {}},
      {"alerts same", snap({AgentKind::Online, 2}, {agent_noted, app, app}, 1), false, {}},
      {"connecting", snap({AgentKind::Connecting, 0}, {agent_noted, app, app}, 1), true, {}},
      {"connecting, count ignored", snap({AgentKind::Connecting, 5}, {agent_noted, app, app}, 1), false, {}},
  };
  Rig rig;
  auto icon = rig.app.main_icon();
  std::size_t step_index = 0;
  // The hook reads step_index by reference, so each refresh_cycle gets the current step's
  // snapshot.
  rig.hooks->fetch_state = [&] { return steps[step_index].snapshot; };
  std::vector<Notice> notices_so_far;
  for (; step_index < std::size(steps); ++step_index) {
    const Step& s = steps[step_index];
    SCOPED_TRACE(s.name);
    const int menus_before = icon->menu_calls();
    refresh_cycle(rig.app);
    // A redraw shows up as exactly one menu call on the main icon.
    EXPECT_EQ(icon->menu_calls() - menus_before, s.redraw ? 1 : 0);
    notices_so_far.insert(notices_so_far.end(), s.new_notices.begin(), s.new_notices.end());
    // Notices pile up across steps, so every step checks the whole list so far.
    EXPECT_EQ(rig.app.notices(), notices_so_far);
    EXPECT_EQ(pending_record(rig.app).get().updates, s.snapshot.updates);
    EXPECT_EQ(read_current(rig.app), s.snapshot.status);
    if (s.redraw) {
      EXPECT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 " + status_text(s.snapshot.status));
    }
  }
  // Each key appears once, in the order first announced, even though "app:1.2" was listed twice.
  EXPECT_EQ(pending_record(rig.app).get().notified, (std::vector<std::string>{"agent:", "app:1.2"}));
}

TEST(StateRefresher, AFailedNotificationIsNotRetried) {
  Rig rig;
  rig.app.fail_notify = true;
  rig.hooks->fetch_state = [] { return snap({AgentKind::Stopped, 0}, {{"agent:", "t", "n"}}); };
  refresh_cycle(rig.app);
  refresh_cycle(rig.app);
  // Two cycles record only one attempt: the key was stored before the failed notification.
  EXPECT_EQ(rig.app.notices().size(), 1u);
  EXPECT_EQ(pending_record(rig.app).get().notified, std::vector<std::string>{"agent:"});
}

TEST(StateRefresher, NotificationsAreShownWithoutThePendingLock) {
  Rig rig;
  rig.hooks->fetch_state = [] { return snap({AgentKind::Stopped, 0}, {{"agent:", "t", ""}}); };
  std::atomic<bool> pending_free{false};
  // Runs inside app.notify. If refresh_cycle still held the Pending lock, the other thread would
  // block until the deadline.
  rig.app.on_notify = [&] {
    // Another thread (a menu build) must get the Pending lock while the notification shows.
    std::thread other([&] {
      (void)pending_record(rig.app).get();
      pending_free = true;
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pending_free && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (pending_free) {
      other.join();
    } else {
      // On time-out the thread is detached so the test ends instead of hanging; pending_free then
      // stays false and the check fails.
      other.detach();
    }
  };
  refresh_cycle(rig.app);
  EXPECT_TRUE(pending_free);
}

TEST(StateRefresher, AlertsHoldAcrossCycles) {
  Rig rig;
  auto now = MonotonicClock::time_point(1000s);
  rig.hooks->now = [&] { return now; };
  std::uint8_t fetched = 1;
  rig.hooks->fetch_state = [&] { return snap({AgentKind::Online, 0}, {}, fetched); };
  refresh_cycle(rig.app);
  EXPECT_EQ(read_alerts(rig.app), 1);
  // The tray switched alerts off just now.
  alerts_record(rig.app).set({0, now + 65s});
  now += 10s;
  refresh_cycle(rig.app);
  // 1010 s is before 1065 s, so the stored off outlasts the fetched on.
  EXPECT_EQ(read_alerts(rig.app), 0);  // the agent still reports on
  fetched = 2;
  refresh_cycle(rig.app);
  // A fetched unknown passes through even during a hold.
  EXPECT_EQ(read_alerts(rig.app), 2);
  fetched = 0;
  now += 30s;
  refresh_cycle(rig.app);
  // At 1040 s the hold still runs, and the stored unknown keeps the fetched off out.
  EXPECT_EQ(read_alerts(rig.app), 2);  // unknown sticks for the rest of the hold
  now += 25s;                          // exactly at the end of the hold
  refresh_cycle(rig.app);
  // 1065 s is not before the hold's end, so the fetched off wins.
  EXPECT_EQ(read_alerts(rig.app), 0);
}

// --- the desktop helper ---

platform::Child start(std::vector<std::string> argv) {
  platform::ProcessSpec desc;
  desc.argv = std::move(argv);
  desc.out = platform::Output::discard;
  desc.err = platform::Output::discard;
  auto child = platform::start_process(desc);
  if (!child) ADD_FAILURE() << child.error();
  return std::move(*child);
}

// Until the child has ended, without reaping it.
void wait_for_exit(int pid) {
  // WNOWAIT leaves the child unreaped, so its own handle can still collect it and report that it
  // exited.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(StateRefresher, DesktopHelperTable) {
  enum class Held { none, running, exited, unreadable };
  struct Case {
    const char* name;
    Held held;
    bool start_ok;
    bool expect_start;
    bool expect_child;
  };
  const Case cases[] = {
      {"none held: started", Held::none, true, true, true},
      {"none held, start fails: none", Held::none, false, true, false},
      {"still running: left alone", Held::running, true, false, true},
      {"exited: started again", Held::exited, true, true, true},
      {"exited, start fails: none", Held::exited, false, true, false},
      {"state unreadable: started again", Held::unreadable, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopHelper helper;
    int held_pid = -1;
    // A long sleep stays alive for the whole case.
    if (c.held == Held::running) helper.child = start({"/bin/sleep", "30"});
    if (c.held == Held::exited) {
      helper.child = start({"/bin/sh", "-c", "exit 0"});  // a real child that ends at once
      // Waiting first makes try_wait report the exit every time.
      wait_for_exit(helper.child->pid());
    }
    // A default-constructed handle stands for a child whose state cannot be read.
    if (c.held == Held::unreadable) helper.child.emplace();
    if (helper.child) held_pid = helper.child->pid();

    int starts = 0;
    int started_pid = -1;
    keep_desktop_helper(helper, [&]() -> Result<platform::Child> {
      ++starts;
      if (!c.start_ok) return failure("cli-missing");
      platform::Child child = start({"/bin/sleep", "30"});
      started_pid = child.pid();
      return child;
    });
    EXPECT_EQ(starts, c.expect_start ? 1 : 0);
    ASSERT_EQ(helper.child.has_value(), c.expect_child);
    if (c.expect_child) {
      // The pid shows whether the held handle was kept or replaced by the new one.
      EXPECT_EQ(helper.child->pid(), c.expect_start ? started_pid : held_pid);
    }
    if (helper.child) {
      // Every child left behind is killed and reaped before the next case.
      helper.child->kill();
      (void)helper.child->wait();
    }
  }
}

TEST(StateRefresher, ReplacingTheHandleLeavesTheOldHelperRunning) {
  DesktopHelper helper;
  platform::Child first = start({"/bin/sleep", "30"});
  const int first_pid = first.pid();
  helper.child = std::move(first);
  helper.child.emplace();  // the handle is dropped; an unreadable one takes its place
  keep_desktop_helper(helper, [&]() -> Result<platform::Child> { return start({"/bin/sleep", "30"}); });
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(first_pid, 0), 0);  // the old process was not ended
  ::kill(first_pid, SIGKILL);
  ::waitpid(first_pid, nullptr, 0);
  helper.child->kill();
  (void)helper.child->wait();
}

// The cycles use the process-wide DESKTOP_HELPER, so its handle persists from one cycle to the
// next.
TEST(StateRefresher, HelperTouchedOnlyWhenWanted) {
  Rig rig;
  bool wanted = false;
  int starts = 0;
  rig.hooks->fetch_state = [&] {
    StateSnapshot s = snap({AgentKind::Online, 0});
    s.desktop_helper_wanted = wanted;
    return s;
  };
  rig.hooks->start_desktop_helper = [&]() -> Result<platform::Child> {
    ++starts;
    return start({"/bin/sh", "-c", "exit 0"});
  };
  refresh_cycle(rig.app);
  EXPECT_EQ(starts, 0);
  wanted = true;
  refresh_cycle(rig.app);
  EXPECT_EQ(starts, 1);
  // Waiting for the exit makes the next cycle see an exited child.
  wait_for_exit(DESKTOP_HELPER().child->pid());
  refresh_cycle(rig.app);  // exited at once: started again
  EXPECT_EQ(starts, 2);
  wait_for_exit(DESKTOP_HELPER().child->pid());
  wanted = false;
  refresh_cycle(rig.app);  // no longer wanted: the last one is left alone
  EXPECT_EQ(starts, 2);
  // The exited child's handle is still held when the helper is no longer wanted, since nothing is
  // stopped or cleared.
  EXPECT_TRUE(DESKTOP_HELPER().child.has_value());
}

TEST(StateRefresher, DesktopHelperRunsThroughTheCommandLine) {
  testkit::TempHome home;
  const auto entry = home.path() / "ostrand.mjs";
  const auto log = home.path() / "node.log";
  // The environment points the command line at a fake node, which logs each run's entry and
  // arguments and exits with code 0.
  testkit::write_file(entry, "");
  ::setenv("OSTRAND_NODE", testkit::fake_node_script().c_str(), 1);
  ::setenv("OSTRAND_CLI_ENTRY", entry.c_str(), 1);
  ::setenv("FAKE_NODE_LOG", log.c_str(), 1);
  ::setenv("FAKE_NODE_EXIT", "0", 1);
  auto child = start_desktop_helper();
  ASSERT_TRUE(child) << child.error();
  // Discarded outputs leave no pipes, so both descriptors read -1.
  EXPECT_EQ(child->out_fd(), -1);
  EXPECT_EQ(child->err_fd(), -1);
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto runs = testkit::read_fake_node_log(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"desktop-helper"});
  EXPECT_EQ(runs[0].entry, entry.string());
}

// --- the thread and its channel ---

TEST(StateRefresher, WakeUpsDuringACycleCoalesce) {
  // The first fetch blocks until released, so every send lands while cycle 1 is still running.
  Rig rig;
  std::mutex m;
  std::condition_variable cv;
  int cycles = 0;
  bool release = false;
  rig.hooks->fetch_state = [&] {
    std::unique_lock lock(m);
    ++cycles;
    cv.notify_all();
    if (cycles == 1) cv.wait(lock, [&] { return release; });
    return snap({AgentKind::Stopped, 0});
  };
  auto [tx, rx] = refresh_channel();
  std::optional<RefreshSender> sender(std::move(tx));
  // The long wait means only the queued wake-ups and the close can end the wait promptly.
  std::thread refresher([&, rx = std::move(rx)]() mutable { state_refresher(rig.app, std::move(rx), 10s); });
  {
    std::unique_lock lock(m);
    // Sending starts only once the refresher is inside its first fetch.
    cv.wait(lock, [&] { return cycles == 1; });
  }
  for (int i = 0; i < 5; ++i) sender->send();
  // The sender count reaches zero with five wake-ups queued. The next wait returns message, cycle
  // 2 runs, and the wait after that reads closed.
  sender.reset();  // closed, but the queued wake-ups still count
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  refresher.join();  // ends once the channel is closed and empty
  // One cycle, then a single cycle for all five coalesced wake-ups.
  EXPECT_EQ(cycles, 2);
}

TEST(StateRefresher, WaitsAtMostTheGivenTime) {
  Rig rig;
  std::atomic<int> cycles{0};
  rig.hooks->fetch_state = [&] {
    ++cycles;
    return snap({AgentKind::Stopped, 0});
  };
  auto [tx, rx] = refresh_channel();
  std::optional<RefreshSender> sender(std::move(tx));
  // A 5 ms wait with no sends means the cycles come from time-outs alone.
  std::thread refresher([&, rx = std::move(rx)]() mutable { state_refresher(rig.app, std::move(rx), 5ms); });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (cycles < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(cycles.load(), 3);
  // Dropping the only sender closes the channel, which ends the loop so join returns.
  sender.reset();
  refresher.join();
}

// --- against a scripted agent on loopback ---

TEST(StateRefresher, EachKindReachesTheTray) {
  testkit::TempHome home;
  testkit::LoopbackAgent agent;
  // The control file in the data directory is what lets the real request reach this agent; it is
  // removed further down.
  agent.write_control_json(home.data_dir());
  struct Case {
    const char* body;
    AgentStatus status;
  };
  const Case cases[] = {
      {R"({"local":true})", {AgentKind::Local, 0}},
      {R"({"tunnelConnected":false})", {AgentKind::Connecting, 0}},
      {R"({"tunnelConnected":true,"sessions":[{"id":"a"}]})", {AgentKind::Online, 1}},
      {R"({"tunnelConnected":true,"sessions":[]})", {AgentKind::Online, 0}},
      {R"({"screenViewers":1,"tunnelConnected":true})", {AgentKind::ScreenShared, 0}},
  };
  Rig rig;
  // A null hook makes hook_fetch_state use the real fetch_state.
  rig.hooks->fetch_state = nullptr;  // the real request
  auto icon = rig.app.main_icon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    agent.on("GET", "/api/state", testkit::Reply{.status = 200, .body = c.body});
    EXPECT_EQ(fetch_state().status, c.status);
    refresh_cycle(rig.app);
    // Each kind is checked both from fetch_state and through a full cycle into the tooltip.
    EXPECT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 " + status_text(c.status));
  }
  auto requests = agent.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().target, "/api/state");

  // An error status, then no agent at all: Stopped with a device id, else signed out.
  agent.on("GET", "/api/state", testkit::Reply{.status = 500, .body = "{}"});
  // An HTTP 500 counts as a failed request, and with no device id yet that means SignedOut.
  EXPECT_EQ(fetch_state().status.kind, AgentKind::SignedOut);
  // A device id in agent.json turns a failed request into Stopped.
  testkit::write_file(home.data_dir() / "agent.json", R"({"deviceId":"dev-1"})");
  EXPECT_EQ(fetch_state().status.kind, AgentKind::Stopped);
  std::filesystem::remove(home.data_dir() / "control.json");
  // With the control file gone there is no agent to reach, and the device id still gives Stopped.
  EXPECT_EQ(fetch_state().status.kind, AgentKind::Stopped);
  refresh_cycle(rig.app);
  EXPECT_EQ(icon->tooltip(), "Ostrand Agent \xE2\x80\x94 Agent stopped");
}

}  // namespace
}  // namespace ostrand::tray
