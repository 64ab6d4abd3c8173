#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "shell/shell.h"

// The tray's shared state: the records the refresher writes and the tray reads, the refresher's
// wake-up channel, and the seams tests put in place of the agent, the clock and the threads.
namespace ostrand::tray {

using MonotonicClock = std::chrono::steady_clock;

// In this order; comparisons ("above Local") rely on it.
enum class AgentKind : std::uint8_t { SignedOut = 0, Stopped = 1, Local = 2, Connecting = 3, Online = 4, ScreenShared = 5 };

struct AgentStatus {
  AgentKind kind = AgentKind::Stopped;
  std::size_t session_count = 0;  // meaningful for Online only
  bool operator==(const AgentStatus&) const = default;
};

struct UpdateNotice {
  std::string key;    // "what" + ":" + version
  std::string title;  // the notification title
  std::string note;   // the notification body
  bool operator==(const UpdateNotice&) const = default;
};

inline constexpr std::uint8_t kAlertsOff = 0;
inline constexpr std::uint8_t kAlertsOn = 1;
inline constexpr std::uint8_t kAlertsUnknown = 2;

// What one GET of "/api/state" says, reduced to what the tray uses.
struct StateSnapshot {
  AgentStatus status;
  bool desktop_helper_wanted = false;
  std::uint8_t claude_alerts = kAlertsUnknown;
  std::vector<UpdateNotice> updates;
};

struct Alerts {
  std::uint8_t value = kAlertsUnknown;
  std::optional<MonotonicClock::time_point> hold_until;  // the tray's own switch wins until then
};

struct Current {
  AgentStatus status;
};

struct Pending {
  std::vector<UpdateNotice> updates;  // the latest cycle's list
  std::vector<std::string> notified;  // every key announced since start; only grows
};

// One value behind its own mutex. Callers never hold two of these at once.
template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto with(F&& work) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(work)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// An unbounded channel of unit messages; wake-ups queued during a cycle are taken in one go.
class RefreshChannel {
 public:
  enum class Wait { message, timed_out, closed };

  void send();
  // One message (then every further queued one is taken too), a time-out, or closed: every
  // sending end is gone and nothing is queued.
  Wait wait_and_drain(std::chrono::milliseconds timeout);

  void add_sender();
  void drop_sender();
  void drop_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::size_t queued_ = 0;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
};

// Copyable; the channel closes when the last copy is gone.
class RefreshSender {
 public:
  RefreshSender() = default;
  explicit RefreshSender(std::shared_ptr<RefreshChannel> channel);
  RefreshSender(const RefreshSender& other);
  RefreshSender& operator=(const RefreshSender& other);
  RefreshSender(RefreshSender&& other) noexcept = default;
  RefreshSender& operator=(RefreshSender&& other) noexcept;
  ~RefreshSender();
  void send() const;  // ignored without a receiver

 private:
  void release();
  std::shared_ptr<RefreshChannel> channel_;
};

class RefreshReceiver {
 public:
  RefreshReceiver() = default;
  explicit RefreshReceiver(std::shared_ptr<RefreshChannel> channel) : channel_(std::move(channel)) {}
  RefreshReceiver(RefreshReceiver&&) noexcept = default;
  RefreshReceiver& operator=(RefreshReceiver&& other) noexcept;
  RefreshReceiver(const RefreshReceiver&) = delete;
  RefreshReceiver& operator=(const RefreshReceiver&) = delete;
  ~RefreshReceiver();
  RefreshChannel::Wait wait_and_drain(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<RefreshChannel> channel_;
};

std::pair<RefreshSender, RefreshReceiver> refresh_channel();

// Registers, in this order, Current (Stopped), Alerts (unknown, no hold), Pending (empty) and the
// channel's sending end in the application's managed state, where they live for the whole run.
void register_records(shell::App& app, RefreshSender sender);

// Each ends the program when register_records has not run.
Locked<Alerts>& alerts_record(shell::App& app);
Locked<Current>& current_record(shell::App& app);
Locked<Pending>& pending_record(shell::App& app);

// One wake-up for the refresher; returns at once.
void request_refresh(shell::App& app);
// The alerts value: 0 off, 1 on, 2 unknown.
std::uint8_t read_alerts(shell::App& app);
AgentStatus read_current(shell::App& app);

// Runs `body` on a new detached thread; a thread that cannot be started ends the program.
void spawn_thread(std::function<void()> body);

// What the tray's actions reach outside themselves. Production registers none and gets the real
// thing for every member; tests register one (app.manage) and fill in what they replace.
struct TrayHooks {
  std::function<MonotonicClock::time_point()> now;
  // Runs the agent's command line to its end; true exactly when it ran and exited with code 0.
  std::function<bool(const std::vector<std::string>& args)> run_cli_ok;
  std::function<void(std::function<void()>)> spawn;
  std::function<void(shell::App&)> open_editor;
  std::function<StateSnapshot()> fetch_state;
  // Starts one "desktop-helper" run with its outputs on the null device.
  std::function<Result<platform::Child>()> start_desktop_helper;
};

// The hooks a test registered, or none.
TrayHooks* tray_hooks(shell::App& app);

// Each runs the test's hook when there is one, else the real thing.
MonotonicClock::time_point hook_now(shell::App& app);
bool hook_run_cli_ok(shell::App& app, const std::vector<std::string>& args);
void hook_spawn(shell::App& app, std::function<void()> body);
void hook_open_editor(shell::App& app);
StateSnapshot hook_fetch_state(shell::App& app);
Result<platform::Child> hook_start_desktop_helper(shell::App& app);

}  // namespace ostrand::tray
