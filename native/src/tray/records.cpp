/*
 * Implements the tray's wake-up channel and the lookups and test seams around its managed records.
 * RefreshChannel keeps a queued-wake-up count, a live-sender count and a receiver-gone flag under
 * one mutex. RefreshSender copies each add to the sender count and take one off when destroyed.
 * RefreshReceiver is move-only, and losing it makes later sends no-ops. register_records must run
 * before any lookup, request_refresh or read_* call finds its record. The hook_* functions use a
 * managed TrayHooks member when one is filled in, else the real clock, command line or thread.
 */
#include "tray/records.h"

#include <system_error>
#include <thread>

#include "tray/cli_runner.h"

namespace ostrand::tray {

void RefreshChannel::send() {
  {
    std::lock_guard lock(mutex_);
    // Once the receiver is gone a send is dropped, so queued_ cannot grow with no reader.
    if (receiver_gone_) return;
    ++queued_;
  }
  // Notified after the lock is released, so the woken receiver does not block again on mutex_.
  ready_.notify_one();
}

RefreshChannel::Wait RefreshChannel::wait_and_drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups; a close wakes the wait through drop_sender's
  // notify_all.
  ready_.wait_for(lock, timeout, [&] { return queued_ > 0 || senders_ == 0; });
  // Queued messages are checked before closure, so wake-ups sent just before the last sender went
  // still arrive: five sends and then a close give message first and closed on the next call.
  if (queued_ > 0) {
    // Zeroing the count coalesces: five queued sends come out as one message.
    queued_ = 0;
    return Wait::message;
  }
  return senders_ == 0 ? Wait::closed : Wait::timed_out;
}

void RefreshChannel::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void RefreshChannel::drop_sender() {
  {
    std::lock_guard lock(mutex_);
    // The guard keeps the unsigned count from wrapping below zero.
    if (senders_ > 0) --senders_;
  }
  ready_.notify_all();
}

void RefreshChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queued_ = 0;
}

RefreshSender::RefreshSender(std::shared_ptr<RefreshChannel> channel) : channel_(std::move(channel)) {
  if (channel_) channel_->add_sender();
}

RefreshSender::RefreshSender(const RefreshSender& other) : channel_(other.channel_) {
  if (channel_) channel_->add_sender();
}

RefreshSender& RefreshSender::operator=(const RefreshSender& other) {
  if (this != &other) {
    // The incoming channel is counted before the old one is released.
    if (other.channel_) other.channel_->add_sender();
    release();
    channel_ = other.channel_;
  }
  return *this;
}

RefreshSender& RefreshSender::operator=(RefreshSender&& other) noexcept {
  if (this != &other) {
    // No add_sender: the moved-from sender's registration is taken over, and its emptied pointer
    // releases nothing later.
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

RefreshSender::~RefreshSender() { release(); }

void RefreshSender::release() {
  if (channel_) channel_->drop_sender();
  // Resetting after the drop makes a second release a no-op.
  channel_.reset();
}

void RefreshSender::send() const {
  if (channel_) channel_->send();
}

RefreshReceiver& RefreshReceiver::operator=(RefreshReceiver&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->drop_receiver();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

RefreshReceiver::~RefreshReceiver() {
  if (channel_) channel_->drop_receiver();
}

RefreshChannel::Wait RefreshReceiver::wait_and_drain(std::chrono::milliseconds timeout) const {
  // A receiver without a channel reads as closed at once.
  if (!channel_) return RefreshChannel::Wait::closed;
  return channel_->wait_and_drain(timeout);
}

std::pair<RefreshSender, RefreshReceiver> refresh_channel() {
  auto channel = std::make_shared<RefreshChannel>();
  // Each RefreshSender constructor registers itself, so the channel starts with one counted
  // sender.
  return {RefreshSender(channel), RefreshReceiver(channel)};
}

void register_records(shell::App& app, RefreshSender sender) {
  // Each manage call is on the left of &&, so every record is registered even after an earlier one
  // reports a duplicate.
  bool fresh = app.manage(std::make_shared<Locked<Current>>());
  fresh = app.manage(std::make_shared<Locked<Alerts>>()) && fresh;
  fresh = app.manage(std::make_shared<Locked<Pending>>()) && fresh;
  fresh = app.manage(std::make_shared<RefreshSender>(std::move(sender))) && fresh;
  if (!fresh) fatal("tray records registered twice");
}

Locked<Alerts>& alerts_record(shell::App& app) { return app.state<Locked<Alerts>>(); }
Locked<Current>& current_record(shell::App& app) { return app.state<Locked<Current>>(); }
Locked<Pending>& pending_record(shell::App& app) { return app.state<Locked<Pending>>(); }

void request_refresh(shell::App& app) { app.state<RefreshSender>().send(); }

std::uint8_t read_alerts(shell::App& app) {
  return alerts_record(app).with([](const Alerts& a) { return a.value; });
}

AgentStatus read_current(shell::App& app) {
  return current_record(app).with([](const Current& c) { return c.status; });
}

void spawn_thread(std::function<void()> body) {
  try {
    // std::thread throws std::system_error when it cannot start a thread, which is caught here.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("could not start a thread: ") + e.what());
  }
}

TrayHooks* tray_hooks(shell::App& app) { return app.try_state<TrayHooks>().get(); }

MonotonicClock::time_point hook_now(shell::App& app) {
  // A TrayHooks entry with no `now` still gets the real clock, so tests fill in only what they
  // replace.
  if (auto* h = tray_hooks(app); h && h->now) return h->now();
  return MonotonicClock::now();
}

bool hook_run_cli_ok(shell::App& app, const std::vector<std::string>& args) {
  if (auto* h = tray_hooks(app); h && h->run_cli_ok) return h->run_cli_ok(args);
  auto result = run_cli(args);
  // A command that could not run and one that exited non-zero both give false.
  return result && result->code == 0;
}

void hook_spawn(shell::App& app, std::function<void()> body) {
  if (auto* h = tray_hooks(app); h && h->spawn) return h->spawn(std::move(body));
  spawn_thread(std::move(body));
}

}  // namespace ostrand::tray
