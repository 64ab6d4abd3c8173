/*
 * One mutex guards every recorded list, and each accessor returns a copy taken under it, so tests
 * can read while reader threads still emit. emit records the event and notifies changed_, which
 * wait_for sleeps on. Work given to post is only queued until the test calls run_posted on its own
 * thread. Window and tray creation always fail. The dialog answer, the open_url result and the
 * config directory come from public fields that tests set.
 */
#pragma once
// A recording fake of the application shell for the command tests: events, opened links,
// folder dialogs, launch-at-login switches, posted work and exit requests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace ostrand::tray::test {

class CommandFakeApp : public shell::App {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  // Called on the emitting thread before the event is recorded.
  std::function<void(const std::string&, const Json&)> on_emit;
  // Succeeds by default; a test replaces it to make open_url fail after the URL is recorded.
  std::function<Result<void>(const std::string&)> open_result = [](const std::string&) { return Result<void>{}; };
  // Answers the folder dialog; default: cancelled.
  std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&)> dialog =
      [](const std::optional<std::filesystem::path>&) { return std::nullopt; };

  void post(std::function<void()> work) override {
    std::lock_guard l(m_);
    posted_.push_back(std::move(work));
  }
  // The queue is swapped out under the lock and run without it, so work may post more work, which
  // waits for the next call.
  void run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard l(m_);
      work.swap(posted_);
    }
    for (auto& w : work) w();
  }
  void exit(int code) override {
    std::lock_guard l(m_);
    exits_.push_back(code);
  }
  std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowSpec&) override {
    ++window_attempts;  // the last use of the app by a thread that opens the Manager
    return failure("no windows here");
  }
  std::atomic<int> window_attempts{0};
  Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::TrayIconSpec&) override {
    return failure("no tray here");
  }
  std::shared_ptr<shell::TrayIcon> tray_icon(const std::string&) override { return nullptr; }

  // on_emit runs before the lock is taken, so the callback may call events() without deadlocking
  // on m_.
  void emit(const std::string& event, const Json& payload) override {
    if (on_emit) on_emit(event, payload);
    std::lock_guard l(m_);
    events_.push_back({event, payload});
    changed_.notify_all();
  }
  void notify(const std::string&, const std::string&, NotifyDone) override {}
  Result<void> open_url(const std::string& url) override {
    {
      std::lock_guard l(m_);
      opened_.push_back(url);
    }
    return open_result(url);
  }
  void pick_folder(std::optional<std::filesystem::path> start,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    {
      std::lock_guard l(m_);
      dialog_starts_.push_back(start);
    }
    // done runs synchronously on the calling thread with whatever dialog returns.
    done(dialog(start));
  }
  Result<void> autostart_enable() override { return {}; }
  Result<void> autostart_disable() override {
    std::lock_guard l(m_);
    ++autostart_disables_;
    return failure("autostart refused");  // ignored by its callers
  }
  Result<bool> autostart_is_enabled() override { return true; }
  // Returns the public config field, which stays empty until a test sets it.
  std::optional<std::filesystem::path> config_dir() override { return config; }
  std::optional<std::filesystem::path> config;

  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // Waits until an event of that name was emitted; false after the time-out.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    // The predicate scans all recorded events, so an event emitted before the call already
    // satisfies it.
    return changed_.wait_for(l, timeout, [&] {
      for (const auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }
  std::vector<std::string> opened() const {
    std::lock_guard l(m_);
    return opened_;
  }
  std::vector<std::optional<std::filesystem::path>> dialog_starts() const {
    std::lock_guard l(m_);
    return dialog_starts_;
  }
  std::vector<int> exits() const {
    std::lock_guard l(m_);
    return exits_;
  }
  int autostart_disables() const {
    std::lock_guard l(m_);
    return autostart_disables_;
  }

 private:
  // Mutable so the const accessors can lock it.
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  std::vector<std::optional<std::filesystem::path>> dialog_starts_;
  std::vector<int> exits_;
  int autostart_disables_ = 0;
};

}  // namespace ostrand::tray::test
