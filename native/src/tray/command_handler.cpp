/*
 * Dispatches page commands by name through a fixed table of bodies. Each body reads its arguments
 * from the invocation, calls the matching tray function and turns the outcome into a JSON answer
 * or an error text. Rows marked as tasks run on a thread of their own via run_task. The others run
 * on the calling thread and respond before invoke_handler returns. Tests can replace how task
 * threads are started, through a function kept under a mutex.
 */
#include "tray/command_handler.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/args.h"
#include "tray/agent_commands.h"
#include "tray/cli_commands.h"
#include "tray/editor.h"
#include "tray/link_commands.h"
#include "tray/self_removal.h"
#include "tray/settings.h"

namespace ostrand::tray {

namespace {

using shell::Invocation;
using Answer = Result<OrderedJson>;
using Body = std::function<Answer(shell::App&, const Invocation&)>;

// Holds the test-supplied way to start a task. An empty start means a detached std::thread.
struct TaskStarter {
  std::mutex mutex;
  std::function<void(std::function<void()>)> start;
};

TaskStarter& task_starter() {
  static auto* starter = new TaskStarter();  // never destroyed: tasks may outlive main
  return *starter;
}

// Copies the starter under the lock and calls it outside the lock, so a slow or blocking starter
// never holds the mutex.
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

// Turns a success with no value into a JSON null, and passes an error text through.
Answer null_or(const Result<void>& r) {
  if (!r) return failure(r.error());
  return Json(nullptr);
}

// A thread per task rather than a pool: a `cli` run has no time limit, and a few long ones must
// never hold up the page's polls behind them.
//
// The call goes to a thread of its own, which reads the arguments, runs the body and answers. A
// thread that cannot be made answers its error text, so the page's call never hangs.
void run_task(shell::App& app, Invocation call, Body body) {
  // The invocation is shared, so it stays reachable both inside the task and in the catch after
  // the lambda has been moved away. If std::thread throws system_error because no thread can be
  // made, the call still gets its answer.
  auto shared = std::make_shared<Invocation>(std::move(call));
  try {
    start_thread([&app, shared, body = std::move(body)] { shared->respond(body(app, *shared)); });
  } catch (const std::system_error& e) {
    shared->respond(failure(e.what()));
  }
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The bodies, one per command; each reads its arguments in the table's order.

Answer api_body(shell::App& app, const Invocation& call) {
  auto method = shell::arg_text(call, "method");
  if (!method) return failure(method.error());
  auto path = shell::arg_text(call, "path");
  if (!path) return failure(path.error());
  return api(app, *method, *path, shell::arg_optional_json(call, "body"));
}

Answer local_status_body(shell::App&, const Invocation&) { return local_status(); }

Answer cli_body(shell::App& app, const Invocation& call) {
  auto args = shell::arg_text_list(call, "args");
  if (!args) return failure(args.error());
  // A failed run becomes an error answer with the runner's text, such as the allow-list refusal.
  auto result = cli(app, *args);
  if (!result) return failure(result.error());
  return std::move(*result);
}

Answer cli_spawn_body(shell::App& app, const Invocation& call) {
  auto args = shell::arg_text_list(call, "args");
  if (!args) return failure(args.error());
  return cli_spawn(app, *args);
}

Answer open_url_body(shell::App& app, const Invocation& call) {
  auto url = shell::arg_text(call, "url");
  if (!url) return failure(url.error());
  return open_url(app, *url);
}

Answer open_web_editor_body(shell::App& app, const Invocation&) { return open_web_editor(app); }

Answer read_log_file_body(shell::App&, const Invocation&) { return Json(read_log_file()); }

Answer app_mode_get_body(shell::App& app, const Invocation&) { return app_mode_get(app); }

Answer pick_folder_body(shell::App& app, const Invocation& call) {
  auto start = shell::arg_optional_text(call, "start");
  if (!start) return failure(start.error());
  return pick_folder(app, *start);
}

Answer remove_app_body(shell::App& app, const Invocation&) { return remove_app(app); }

Answer open_editor_body(shell::App& app, const Invocation&) {
  open_editor(app);
  return Json(nullptr);
}

Answer editor_error_body(shell::App&, const Invocation&) { return text_or_null(editor_error()); }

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

// task selects a thread of its own; otherwise the body runs inline on the calling thread.
struct Command {
  std::string_view name;
  bool task;
  Answer (*body)(shell::App&, const Invocation&);
};

// Only api, local_status, cli and pick_folder run as tasks. Each of these can take long, while the
// rest answer at once.
constexpr Command kCommands[] = {
    {"api", true, api_body},
    {"local_status", true, local_status_body},
    {"cli", true, cli_body},
    {"cli_spawn", false, cli_spawn_body},
    {"open_url", false, open_url_body},
    {"open_web_editor", false, open_web_editor_body},
    {"read_log_file", false, read_log_file_body},
    {"app_mode_get", false, app_mode_get_body},
    {"pick_folder", true, pick_folder_body},
    {"remove_app", false, remove_app_body},
    {"open_editor", false, open_editor_body},
    {"editor_error", false, editor_error_body},
    {"app_mode_set", false, app_mode_set_body},
    {"autostart_get", false, autostart_get_body},
    {"autostart_set", false, autostart_set_body},
};

}  // namespace

// Returns false for an unknown name without responding, so the caller must answer such a call. The
// first row with an equal name handles it.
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
// Passing an empty function restores detached threads for later tasks.
void set_task_starter(std::function<void(std::function<void()>)> starter) {
  TaskStarter& s = task_starter();
  std::lock_guard lock(s.mutex);
  s.start = std::move(starter);
}
}  // namespace testing

}  // namespace ostrand::tray
