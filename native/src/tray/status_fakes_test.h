/*
 * Log collects the window operations that FakeWindow reports. FakeTrayIcon counts every set call
 * and keeps the last value. FakeApp keeps windows, icons, notices, autostart state and the
 * configuration folder under one mutex, and exposes failure switches and pre-call hooks to tests.
 * Rig links a FakeApp to a real refresh channel and to spawn hooks that run inline or on detached
 * threads. The free helpers read the log and menus back into the views and ids that tests compare.
 */
#pragma once
// A fake application shell for the tray's unit tests: it records what the tray asks of it, and
// its facilities succeed or fail as a test says. Thread-safe, since the tray calls it from
// worker threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.h"
#include "tray/presentation.h"
#include "tray/records.h"

namespace ostrand::tray::testing {

// Window operations, in order, shared by all fake windows of one app.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // This returns a copy taken under the lock, so readers get a snapshot while worker threads keep
  // adding.
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class FakeWindow : public shell::Window {
 public:
  FakeWindow(std::string label, Log& log) : label_(std::move(label)), log_(log) {}
  std::string label() const override { return label_; }
  // The script is logged after "eval ", the prefix views_opened parses to find hash changes.
  void eval(std::string script) override { log_.add("eval " + script); }
  void unminimize() override { log_.add("unminimize"); }
  void show() override { log_.add("show"); }
  void set_focus() override { log_.add("focus"); }

 private:
  std::string label_;
  Log& log_;
};

class FakeTrayIcon : public shell::TrayIcon {
 public:
  explicit FakeTrayIcon(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }

  Result<void> set_tooltip(std::string text) override {
    // The hook runs before the lock is taken, so it may call this icon's getters during a redraw
    // without deadlocking.
    if (before_set) before_set();
    std::lock_guard lock(mutex_);
    // Calls are counted even when the set is then refused.
    ++tooltip_calls_;
    if (fail_tooltip) return failure("tooltip refused");
    tooltip_ = std::move(text);
    return {};
  }
  Result<void> set_image(shell::Image image) override {
    std::lock_guard lock(mutex_);
    ++image_calls_;
    if (fail_image) return failure("image refused");
    image_ = std::move(image);
    return {};
  }
  // menu_calls is the redraw count the settings tests rely on.
  Result<void> set_menu(shell::Menu menu) override {
    std::lock_guard lock(mutex_);
    ++menu_calls_;
    if (fail_menu) return failure("menu refused");
    menu_ = std::move(menu);
    return {};
  }

  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  shell::Image image() const {
    std::lock_guard lock(mutex_);
    return image_;
  }
  shell::Menu menu() const {
    std::lock_guard lock(mutex_);
    return menu_;
  }
  int tooltip_calls() const {
    std::lock_guard lock(mutex_);
    return tooltip_calls_;
  }
  int image_calls() const {
    std::lock_guard lock(mutex_);
    return image_calls_;
  }
  int menu_calls() const {
    std::lock_guard lock(mutex_);
    return menu_calls_;
  }

  std::atomic<bool> fail_tooltip{false};
  std::atomic<bool> fail_image{false};
  std::atomic<bool> fail_menu{false};
  std::function<void()> before_set;  // set before any redraw runs

 private:
  std::string id_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  shell::Image image_;
  shell::Menu menu_;
  int tooltip_calls_ = 0;
  int image_calls_ = 0;
  int menu_calls_ = 0;
};

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class FakeApp : public shell::App {
 public:
  // Work runs at once on the caller's thread, so anything posted is done before post returns.
  void post(std::function<void()> work) override { work(); }

  // The code is recorded under the lock and waiters on changed_ are woken.
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_codes_.push_back(code);
    changed_.notify_all();
  }

  std::shared_ptr<shell::Window> window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowSpec& desc) override {
    // Like before_set, this hook runs outside the lock.
    if (before_create) before_create();
    std::lock_guard lock(mutex_);
    if (fail_create) return failure("no display");
    // A second window with the same label is refused, so activation must find and reuse the open
    // one.
    if (windows_.contains(desc.label)) return failure("a window labelled " + desc.label + " exists");
    // Specs and the "create <url>" log entry are recorded only for windows actually made.
    specs_.push_back(desc);
    log.add("create " + desc.url);
    auto w = std::make_shared<FakeWindow>(desc.label, log);
    windows_[desc.label] = w;
    changed_.notify_all();
    return std::shared_ptr<shell::Window>(w);
  }
  // Removing the window lets the next activation create it anew.
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::vector<shell::WindowSpec> window_specs() const {
    std::lock_guard lock(mutex_);
    return specs_;
  }

  // A second icon with the same id replaces the first in the map.
  Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::TrayIconSpec& desc) override {
    std::lock_guard lock(mutex_);
    auto icon = std::make_shared<FakeTrayIcon>(desc.id);
    icons_[desc.id] = icon;
    return std::shared_ptr<shell::TrayIcon>(icon);
  }
  std::shared_ptr<shell::TrayIcon> tray_icon(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    return it == icons_.end() ? nullptr : it->second;
  }
  // The icon "main", created on first use.
  std::shared_ptr<FakeTrayIcon> main_icon() {
    if (!tray_icon(kTrayIconId)) {
      shell::TrayIconSpec desc;
      desc.id = kTrayIconId;
      (void)create_tray_icon(desc);
    }
    std::lock_guard lock(mutex_);
    return icons_[kTrayIconId];
  }

  void emit(const std::string&, const Json&) override {}

  // The notice is recorded even when fail_notify is set. Only the done callback sees the failure,
  // and only if one was given.
  void notify(const std::string& title, const std::string& body, NotifyDone done) override {
    if (on_notify) on_notify();
    {
      std::lock_guard lock(mutex_);
      notices_.push_back({title, body});
    }
    if (done) done(fail_notify ? Result<void>(failure("no notification server")) : Result<void>());
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  Result<void> open_url(const std::string&) override { return {}; }
  void pick_folder(std::optional<std::filesystem::path>,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    // The picker always reports that nothing was chosen.
    done(std::nullopt);
  }

  Result<void> autostart_enable() override {
    std::lock_guard lock(mutex_);
    // The call is logged before the error check, so failed calls still show in autostart_calls
    // while the on state stays unchanged.
    autostart_calls_.push_back("enable");
    if (autostart_error) return failure(*autostart_error);
    autostart_on_ = true;
    return {};
  }
  Result<void> autostart_disable() override {
    std::lock_guard lock(mutex_);
    autostart_calls_.push_back("disable");
    if (autostart_error) return failure(*autostart_error);
    autostart_on_ = false;
    return {};
  }
  // Queries are counted whether or not they fail, and a failing query returns "cannot tell".
  Result<bool> autostart_is_enabled() override {
    std::lock_guard lock(mutex_);
    ++autostart_queries_;
    if (autostart_query_fails) return failure("cannot tell");
    return autostart_on_;
  }
  void set_autostart(bool on) {
    std::lock_guard lock(mutex_);
    autostart_on_ = on;
  }
  bool autostart_on() const {
    std::lock_guard lock(mutex_);
    return autostart_on_;
  }
  int autostart_queries() const {
    std::lock_guard lock(mutex_);
    return autostart_queries_;
  }
  int config_dir_reads() const {
    std::lock_guard lock(mutex_);
    return config_dir_reads_;
  }
  std::vector<std::string> autostart_calls() const {
    std::lock_guard lock(mutex_);
    return autostart_calls_;
  }

  // Every read is counted, so tests can see how often the tray looks the folder up.
  std::optional<std::filesystem::path> config_dir() override {
    std::lock_guard lock(mutex_);
    ++config_dir_reads_;
    return config_dir_;
  }
  void set_config_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    config_dir_ = std::move(dir);
  }

  std::vector<int> exit_codes() const {
    std::lock_guard lock(mutex_);
    return exit_codes_;
  }
  // Waits until `done` holds, checked whenever a window is made or an exit is asked for.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  Log log;
  std::function<void()> on_notify;
  std::function<void()> before_create;
  std::atomic<bool> fail_notify{false};
  std::atomic<bool> fail_create{false};
  std::optional<std::string> autostart_error;  // set before the test's calls start
  std::atomic<bool> autostart_query_fails{false};

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
  std::vector<shell::WindowSpec> specs_;
  std::map<std::string, std::shared_ptr<FakeTrayIcon>> icons_;
  std::vector<Notice> notices_;
  std::vector<int> exit_codes_;
  std::vector<std::string> autostart_calls_;
  int autostart_queries_ = 0;
  int config_dir_reads_ = 0;
  bool autostart_on_ = false;
  std::optional<std::filesystem::path> config_dir_;
};

// Records registered with a channel the test keeps; hooks that run thread bodies at once.
struct Rig {
  FakeApp app;
  RefreshReceiver receiver;
  std::shared_ptr<TrayHooks> hooks = std::make_shared<TrayHooks>();
  std::atomic<int> refreshes{0};  // counted when `count_refreshes` drains the channel

  std::atomic<int> running{0};  // threads started through the hook and not yet done

  // Thread bodies run at once on the caller's thread, or on real threads that the rig waits for
  // before it goes away.
  explicit Rig(bool inline_threads = true) {
    auto [tx, rx] = refresh_channel();
    register_records(app, std::move(tx));
    receiver = std::move(rx);
    if (inline_threads) {
      // Inline bodies finish before spawn returns, so nothing outlives the call.
      hooks->spawn = [](std::function<void()> body) { body(); };
    } else {
      hooks->spawn = [this](std::function<void()> body) {
        // The count goes up before the thread starts, so the destructor cannot miss a thread still
        // being launched.
        ++running;
        std::thread([this, body = std::move(body)] {
          body();
          --running;
        }).detach();
      };
    }
    app.manage(hooks);
  }
  // Waits up to wait_until's 5 s default for the detached threads that still use this rig.
  ~Rig() { app.wait_until([this] { return running.load() == 0; }); }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // How many wake-ups were sent since the last call (0 or 1: they coalesce).
  bool woken() { return receiver.wait_and_drain(std::chrono::milliseconds(0)) == RefreshChannel::Wait::message; }
};

// The views the Manager was opened at, in order: "" for none, from windows made and hash scripts.
inline std::vector<std::string> views_opened(const Log& log) {
  std::vector<std::string> out;
  for (const auto& e : log.entries()) {
    if (e == "create index.html") out.push_back("");
    // The 18 characters of "create index.html#" are dropped, so "create index.html#signin" gives
    // "signin".
    if (e.starts_with("create index.html#")) out.push_back(e.substr(18));
    // The 22-character prefix and the closing quote are dropped: eval location.hash = "signin"
    // gives "signin".
    if (e.starts_with("eval location.hash = \"")) out.push_back(e.substr(22, e.size() - 23));
  }
  return out;
}

// Labels of a menu's items, separators as "-".
inline std::vector<std::string> menu_ids(const shell::Menu& menu) {
  std::vector<std::string> out;
  // Items are listed by id, not label, with each separator as "-".
  for (const auto& item : menu) out.push_back(item.kind == shell::MenuItem::Kind::separator ? "-" : item.id);
  return out;
}

// Returns the first non-separator item with that id, or null. The pointer stays valid only while
// `menu` lives.
inline const shell::MenuItem* find_item(const shell::Menu& menu, const std::string& id) {
  for (const auto& item : menu)
    if (item.kind != shell::MenuItem::Kind::separator && item.id == id) return &item;
  return nullptr;
}

}  // namespace ostrand::tray::testing
