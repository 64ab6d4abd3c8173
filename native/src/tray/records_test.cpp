/*
 * Tests the records' first values and the order of the agent kinds. It checks that lookups end the
 * program before registration or on a second registration. It also checks the refresh channel's
 * coalescing, outcomes and closing, and that hook_spawn without hooks runs on a real thread.
 */
#include "tray/records.h"

#include <gtest/gtest.h>

#include <thread>

#include "tray/status_fakes_test.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using Wait = RefreshChannel::Wait;

TEST(TrayRecords, RegisteredWithTheirFirstValues) {
  Rig rig;
  // These are register_records' defaults: Stopped with zero sessions, alerts unknown with no hold,
  // and an empty Pending.
  EXPECT_EQ(read_current(rig.app), (AgentStatus{AgentKind::Stopped, 0}));
  EXPECT_EQ(read_alerts(rig.app), kAlertsUnknown);
  EXPECT_FALSE(alerts_record(rig.app).get().hold_until);
  EXPECT_TRUE(pending_record(rig.app).get().updates.empty());
  EXPECT_TRUE(pending_record(rig.app).get().notified.empty());
}

TEST(TrayRecords, KindsAreOrdered) {
  // Comparisons such as "above Local" depend on this enum order.
  EXPECT_LT(AgentKind::Local, AgentKind::Connecting);
  EXPECT_EQ(static_cast<int>(AgentKind::SignedOut), 0);
  EXPECT_EQ(static_cast<int>(AgentKind::ScreenShared), 5);
}

TEST(TrayRecordsDeathTest, LookupBeforeRegistration) {
  testing::FakeApp app;
  // An empty pattern matches any output, so only the process ending is checked.
  EXPECT_DEATH(request_refresh(app), "");
  EXPECT_DEATH(read_alerts(app), "");
  EXPECT_DEATH(read_current(app), "");
  EXPECT_DEATH(pending_record(app), "");
}

TEST(TrayRecordsDeathTest, RegisteredTwice) {
  Rig rig;
  EXPECT_DEATH(register_records(rig.app, refresh_channel().first), "registered twice");
}

TEST(RefreshChannel, WakeUpsCoalesce) {
  Rig rig;
  EXPECT_FALSE(rig.woken());
  // Five requests before any wait leave one queued wake-up, which the first woken() takes and the
  // second does not see.
  for (int i = 0; i < 5; ++i) request_refresh(rig.app);
  EXPECT_TRUE(rig.woken());
  EXPECT_FALSE(rig.woken());
}

TEST(RefreshChannel, WaitOutcomes) {
  auto [tx, rx] = refresh_channel();
  // A live sender and nothing queued give timed_out, not closed.
  EXPECT_EQ(rx.wait_and_drain(1ms), Wait::timed_out);
  tx.send();
  EXPECT_EQ(rx.wait_and_drain(1ms), Wait::message);
  {
    // The copy raises the sender count to two, and the move takes over tx's registration without
    // adding one.
    RefreshSender copy = tx;  // copies keep it open
    RefreshSender moved = std::move(tx);
    EXPECT_EQ(rx.wait_and_drain(1ms), Wait::timed_out);
    // At the end of the scope both senders go while one wake-up is still queued.
    moved.send();
  }
  // Every sender gone: what was queued still arrives, then the channel reports closed.
  EXPECT_EQ(rx.wait_and_drain(1ms), Wait::message);
  // Closed is reported at once: the predicate already holds, so the long time-out is never waited.
  EXPECT_EQ(rx.wait_and_drain(10s), Wait::closed);
}

TEST(RefreshChannel, AWaitingReceiverWakesOnSendAndOnClose) {
  auto [tx, rx] = refresh_channel();
  std::optional<RefreshSender> sender(std::move(tx));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    sender->send();
    std::this_thread::sleep_for(20ms);
    // Dropping the only sender runs drop_sender's notify_all, which wakes the receiver blocked in
    // the second wait.
    sender.reset();
  });
  EXPECT_EQ(rx.wait_and_drain(10s), Wait::message);
  EXPECT_EQ(rx.wait_and_drain(10s), Wait::closed);
  later.join();
}

TEST(RefreshChannel, SendWithoutReceiverIsIgnored) {
  auto channel = std::make_shared<RefreshChannel>();
  RefreshSender tx(channel);
  { RefreshReceiver gone(channel); }
  // Sent after the receiver went: nothing queues up, so nothing grows without a reader.
  for (int i = 0; i < 3; ++i) tx.send();
  // The sender still counts, so a zero time-out reads timed_out rather than closed.
  EXPECT_EQ(channel->wait_and_drain(std::chrono::milliseconds(0)), RefreshChannel::Wait::timed_out);
  // A sender that belongs to no channel does nothing, and a receiver without one reads closed.
  RefreshSender empty;
  empty.send();
  RefreshReceiver none;
  EXPECT_EQ(none.wait_and_drain(std::chrono::milliseconds(0)), RefreshChannel::Wait::closed);
}

TEST(TrayHooks, ThreadBodiesRunOnTheirOwnThread) {
  testing::FakeApp app;  // no hooks: the real thread
  std::atomic<bool> ran{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  // No TrayHooks is registered, so hook_spawn falls through to spawn_thread.
  hook_spawn(app, [&] {
    other_thread = std::this_thread::get_id() != caller;
    ran = true;
  });
  EXPECT_TRUE(app.wait_until([&] { return ran.load(); }));
  EXPECT_TRUE(other_thread);
}

}  // namespace
}  // namespace ostrand::tray
