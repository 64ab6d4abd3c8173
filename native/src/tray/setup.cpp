/*
 * Runs the tray's start-up. It reads tray.json to tell a first run from an existing install and
 * updates the file, then registers the shared records and creates the icon with the stopped look.
 * After that it starts the refresher and chooses the first window. The refresh channel's sender
 * goes into the records and its receiver into the refresher thread. That thread is spawned only
 * once the icon exists. on_tray_icon_event turns a released left button into activation.
 */
#include "tray/setup.h"

#include <memory>

#include "tray/activation.h"
#include "tray/entry.h"
#include "tray/presentation.h"
#include "tray/records.h"
#include "tray/refresher.h"
#include "tray/runtime_setup.h"
#include "tray/settings.h"

namespace ostrand::tray {

namespace {

// Only a JSON true counts. A string "true", the number 1 or false all count as a first run.
bool is_initialised(const Json& settings) {
  auto it = settings.find(kAutostartInitializedKey);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<void> setup_app(shell::App& app, const std::vector<std::string>& args) {
  hook_spawn(app, ensure_runtime_thread);

  const bool initialised = is_initialised(read_tray_settings(app));
  if (initialised) {
    // An installation from before app modes: it keeps the agent-only behaviour it had, once.
    if (!read_tray_settings(app).contains(kAppModeKey)) {
      write_tray_setting(app, kAppModeKey, "agent");
      app.notify(kUpgradeTitle, kUpgradeBody);
    }
  } else {
    // Straight to the facility: there is no tray icon to redraw yet.
    (void)app.autostart_enable();
    write_tray_setting(app, kAutostartInitializedKey, true);
    write_tray_setting(app, kAppModeKey, nullptr);
  }

  auto [sender, receiver] = refresh_channel();
  register_records(app, std::move(sender));

  const AgentStatus stopped{AgentKind::Stopped, 0};
  shell::TrayIconSpec icon;
  icon.id = kTrayIconId;
  icon.tooltip = kWindowTitle;
  icon.image = tray_icon_image(stopped);
  icon.menu = build_tray_menu(app, stopped);
  icon.menu_on_left_click = false;
  // On failure the refresher is never spawned and no window opens, although tray.json has already
  // been written.
  if (auto made = app.create_tray_icon(icon); !made) return failure(made.error());

  // Shared ownership lets the spawned lambda be copied into a std::function. The refresher then
  // takes the receiver out by move.
  auto r = std::make_shared<RefreshReceiver>(std::move(receiver));
  hook_spawn(app, [&app, r] { state_refresher(app, std::move(*r)); });

  // A first run ignores "--hidden". Otherwise a hidden start only schedules a memory trim and
  // opens no window.
  if (!initialised)
    open_manager(app, std::nullopt);  // the first run always shows the Manager, "--hidden" or not
  else if (has_hidden_arg(args))
    trim_memory_later();
  else
    activate_app(app);
  return {};
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEvent::Kind::click && event.button == shell::PointerButton::left &&
      event.state == shell::ButtonState::released)
    activate_app(app);
}

}  // namespace ostrand::tray
