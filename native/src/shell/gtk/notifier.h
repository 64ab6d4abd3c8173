#pragma once

#include <gio/gio.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "common/result.h"

// Desktop notifications over the session bus, without ever waiting on the loop: the server's
// capabilities are asked once in the background, and each notice is one asynchronous Notify call
// with a time-out, so a server that never answers delays nothing else.
namespace ostrand::shell::gtk {

class Notifier {
 public:
  using Done = std::function<void(Result<void>)>;

  // `timeout` bounds each call to the server.
  Notifier(std::string app_name, std::chrono::milliseconds timeout);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Loop thread only; returns at once. `done` (may be empty) runs on the loop with the answer.
  void notify(std::string title, std::string body, Done done);

 private:
  struct Notice {
    std::string title, body;
    Done done;
  };
  enum class Caps { unknown, asking, known };

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer self);
  static void on_notified(GObject* source, GAsyncResult* result, gpointer data);
  void send(Notice notice);

  std::string app_name_;
  int timeout_ms_;
  GDBusConnection* bus_ = nullptr;
  Caps caps_ = Caps::unknown;
  bool body_markup_ = false;
  std::deque<Notice> waiting_;  // notices that wait for the capabilities' answer
};

}  // namespace ostrand::shell::gtk
