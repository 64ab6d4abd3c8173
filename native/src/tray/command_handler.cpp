#include "tray/command_handler.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/args.h"
#include "tray/settings.h"

namespace ostrand::tray {

namespace {

using shell::Invocation;
using Answer = Result<Json>;
using Body = std::function<Answer(shell::App&, const Invocation&)>;

struct TaskStarter {
  std::mutex mutex;
  std::function<void(std::function<void()>)> start;
};

TaskStarter& task_starter() {
  static auto* starter = new TaskStarter();  // never destroyed: tasks may outlive main
  return *starter;
}

void start_thread(std::function<void()> work) {
  std::function<void(std::function<void()>)> start;
  {
    TaskStarter& s = task_starter();
    std::lock_guard lock(s.mutex);
    start = s.start;
  }
  if (start)
    start(std::move(work));
  else
    std::thread(std::move(work)).detach();
}

Answer null_or(const Result<void>& r) {
  if (!r) return failure(r.error());
  return Json(nullptr);
}


// The call goes to a thread of its own, which reads the arguments, runs the body and answers. A
// thread that cannot be made answers its error text, so the page's call never hangs.
void run_task(shell::App& app, Invocation call, Body body) {
  auto shared = std::make_shared<Invocation>(std::move(call));
  try {
    start_thread([&app, shared, body = std::move(body)] { shared->respond(body(app, *shared)); });
  } catch (const std::system_error& e) {
    shared->respond(failure(e.what()));
  }
}

Answer app_mode_get_body(shell::App& app, const Invocation&) {
  auto mode = app_mode(app);
  return mode ? Json(std::string(app_mode_text(*mode))) : Json(nullptr);
}

Answer app_mode_set_body(shell::App& app, const Invocation& call) {
  auto mode = shell::arg_text(call, "mode");
  if (!mode) return failure(mode.error());
  return null_or(app_mode_set(app, *mode));
}

Answer autostart_get_body(shell::App& app, const Invocation&) { return Json(autostart_get(app)); }

Answer autostart_set_body(shell::App& app, const Invocation& call) {
  auto enabled = shell::arg_bool(call, "enabled");
  if (!enabled) return failure(enabled.error());
  return null_or(autostart_set(app, *enabled));
}


struct Command {
  std::string_view name;
  bool task;
  Answer (*body)(shell::App&, const Invocation&);
};

constexpr Command kCommands[] = {
    {"app_mode_get", false, app_mode_get_body},   {"app_mode_set", false, app_mode_set_body},
    {"autostart_get", false, autostart_get_body}, {"autostart_set", false, autostart_set_body},
};

}  // namespace

bool invoke_handler(shell::App& app, Invocation call) {
  for (const Command& c : kCommands) {
    if (c.name != call.command) continue;
    if (c.task) {
      run_task(app, std::move(call), c.body);
    } else {
      Answer answer = c.body(app, call);
      call.respond(std::move(answer));
    }
    return true;
  }
  return false;
}

namespace testing {
void set_task_starter(std::function<void(std::function<void()>)> starter) {
  TaskStarter& s = task_starter();
  std::lock_guard lock(s.mutex);
  s.start = std::move(starter);
}
}  // namespace testing

}  // namespace ostrand::tray
