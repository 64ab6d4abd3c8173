/*
 * Decides what opening the program does, and shows the Manager window. activate_app reads the app
 * mode. In full mode a spawned body fetches the agent state once and then goes to sign-in, starts
 * a stopped agent, or opens the editor. In any other mode it opens the Manager. open_manager hands
 * show_manager_window to hook_spawn, which either brings the existing "main" window forward or
 * creates it at the Manager's fixed sizes.
 */
#include "tray/activation.h"

#include "common/json.h"
#include "tray/editor.h"
#include "tray/records.h"
#include "tray/settings.h"

namespace ostrand::tray {

std::string manager_page(const std::optional<std::string>& view) {
  return view ? "index.html#" + *view : std::string("index.html");
}

std::string hash_script(const std::string& view) { return "location.hash = " + dump_json(Json(view)); }

void hook_open_editor(shell::App& app) {
  // A set open_editor hook replaces the built-in editor opening.
  if (auto* h = tray_hooks(app); h && h->open_editor) return h->open_editor(app);
  open_editor(app);
}

void activate_app(shell::App& app) {
  if (app_mode(app) == AppMode::full) {
    // The App is never destroyed while the process runs, so the spawned body may keep a reference
    // to it.
    hook_spawn(app, [&app] { activate_full_mode(app); });
    return;
  }
  open_manager(app, std::nullopt);
}

void activate_full_mode(shell::App& app) {
  switch (hook_fetch_state(app).status.kind) {
    case AgentKind::SignedOut:
      open_manager(app, "signin");
      return;
    case AgentKind::Stopped: {
      bool started = hook_run_cli_ok(app, {"daemon", "start"});
      // A refresh is requested whether or not the start succeeded, so the status is read again
      // either way.
      request_refresh(app);
      if (started) {
        hook_open_editor(app);
      } else {
        open_manager(app, "overview");
      }
      return;
    }
    default:
      hook_open_editor(app);
  }
}

void open_manager(shell::App& app, std::optional<std::string> view) {
  // view is moved into the body, which may run after the caller's argument is gone.
  hook_spawn(app, [&app, view = std::move(view)] { show_manager_window(app, view); });
}

void show_manager_window(shell::App& app, const std::optional<std::string>& view) {
  if (auto window = main_webview_window(app)) {
    // The hash changes before the window is shown, so it comes forward already at the view.
    // Without a view, the page keeps its current one.
    if (view) window->eval(hash_script(*view));
    window->unminimize();
    window->show();
    window->set_focus();
    return;
  }
  shell::WindowSpec desc;
  desc.label = kMainWindowLabel;
  desc.url = manager_page(view);
  desc.title = kManagerTitle;
  desc.width = kManagerWidth;
  desc.height = kManagerHeight;
  desc.min_width = kManagerMinWidth;
  desc.min_height = kManagerMinHeight;
  // A second opening that lost the race to create "main" fails here, silently.
  if (auto created = app.create_window(desc); created && *created) (*created)->set_focus();
}

std::shared_ptr<shell::Window> main_webview_window(shell::App& app) { return app.window(kMainWindowLabel); }

}  // namespace ostrand::tray
