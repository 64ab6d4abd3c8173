/*
 * Decides whether the tray program runs at all, builds its context on a dedicated large-stack
 * thread, fills a shell::Builder with this namespace's callbacks, and hands it to the
 * caller-supplied build and run functions. Run events send each destroyed window to
 * trim_memory_later, which starts one detached thread per call. trim_memory_thread copies the
 * shared TrimSettings under its mutex, sleeps, then runs either the test hook or
 * platform::trim_working_set. testing::set_trim writes the same settings, so a test must set them
 * before it triggers a trim.
 */
#include "tray/entry.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "tray/activation.h"
#include "tray/command_handler.h"
#include "tray/menu_actions.h"
#include "tray/setup.h"

namespace ostrand::tray {

namespace {

// Process-wide trim settings; an empty trim means the platform trim is used, and the delay starts
// at kTrimDelay (3000 ms).
struct TrimSettings {
  std::mutex mutex;
  std::function<void()> trim;
  std::chrono::milliseconds delay = kTrimDelay;
};

TrimSettings& trim_settings() {
  static auto* settings = new TrimSettings();  // never destroyed: trim threads may outlive main
  return *settings;
}

}  // namespace

// A std::string compared with a string_view is compared byte for byte, so "--hidden=1" or
// "--hidden " does not match, and args[0] is searched too.
bool has_hidden_arg(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), std::string_view(kHiddenArg)) != args.end();
}

Result<void> run_on_sized_thread(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr)) return failure(std::system_category().message(e));
  // This fails for a size the system rejects, such as 1 byte; pthread_create is then skipped and e
  // carries the error into the failure below.
  int e = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  // pthread_create passes only a void*, so the body moves to the heap; once the thread starts, the
  // trampoline owns it.
  auto* work = new std::function<void()>(std::move(body));
  if (e == 0)
    e = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          // The unique_ptr frees the heap copy of the body as soon as it returns.
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
          (*f)();
          return nullptr;
        },
        work);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    // No thread took ownership on this path, so the body is freed here.
    delete work;
    return failure(std::system_category().message(e));
  }
  // Joining makes the call synchronous, which is what lets callers capture locals by reference in
  // the body.
  pthread_join(thread, nullptr);
  return {};
}

Result<AppContext> build_context_thread(const AssetTable& table, std::string_view page_interface) {
  Result<AppContext> context = failure("the context was not built");
  // context is captured by reference, which is valid because run_on_sized_thread joins before it
  // returns.
  auto started = run_on_sized_thread(kContextStackSize, [&] { context = build_context(table, page_interface); });
  if (!started) return failure("couldn't start the context thread: " + started.error());
  return context;
}

int tray_program_main(const std::vector<std::string>& args, const ProgramParts& parts) {
  // A service session has no desktop to show a tray in. A failed query means an ordinary session.
  if (auto session = parts.session_id ? parts.session_id() : std::nullopt; session && *session == 0) return 0;

  shell::Builder builder;
  builder.on_second_instance = on_second_instance;
  builder.autostart_args = {kHiddenArg};
  builder.invoke_handler = invoke_handler;

  // The context is built before the shell is involved, so a context failure ends the program
  // before parts.build is ever called.
  auto context = build_context_thread(*parts.assets, parts.page_interface);
  if (!context) fatal(std::string(kBuildFailed) + ": " + context.error());

  // args is captured by copy, so setup does not depend on the caller's vector still existing when
  // the shell runs it.
  builder.setup = [args](shell::App& app) { return setup_app(app, args); };
  builder.on_run_event = on_run_event;
  builder.on_tray_icon_event = on_tray_icon_event;
  builder.on_menu_event = handle_menu_event;

  // Only the config part of the context is used from here on, so it is moved into the shell.
  auto app = parts.build(std::move(builder), std::move(context->config));
  if (!app) fatal(std::string(kBuildFailed) + ": " + app.error());
  parts.run(*app);
  return 0;  // the shell ends the process; reached only by a test's run
}

void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  // Autostart launches carry kHiddenArg (see autostart_args), so they leave the running instance
  // alone; any other later launch brings it forward.
  if (has_hidden_arg(args)) return;
  activate_app(app);
}

void on_run_event(shell::App&, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::exit_requested:
      // The shell asks on its own when the last window closes; the tray lives on. Our own exits
      // carry a code and go through.
      if (!event.exit_code) event.prevent_exit = true;
      break;
    // Every destroyed window schedules a trim, whatever its label.
    case shell::RunEventKind::window_destroyed:
      trim_memory_later();
      break;
    case shell::RunEventKind::other:
      break;
  }
}

void trim_memory_later() {
  try {
    // std::thread throws std::system_error when it cannot start a thread, which is turned into a
    // fatal error here.
    std::thread(trim_memory_thread).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("couldn't start the memory trim thread: ") + e.what());
  }
}

void trim_memory_thread() {
  std::function<void()> trim;
  std::chrono::milliseconds delay;
  {
    TrimSettings& s = trim_settings();
    std::lock_guard lock(s.mutex);
    trim = s.trim;
    delay = s.delay;
  }
  std::this_thread::sleep_for(delay);
  if (trim)
    trim();
  else
    platform::trim_working_set();
}

namespace testing {
void set_trim(std::function<void()> trim, std::chrono::milliseconds delay) {
  TrimSettings& s = trim_settings();
  std::lock_guard lock(s.mutex);
  s.trim = std::move(trim);
  s.delay = delay;
}
}  // namespace testing

}  // namespace ostrand::tray
