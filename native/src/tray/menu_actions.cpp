/*
 * Maps tray menu ids to actions, passing the CLI-driven ones to hook_spawn. An agent action runs
 * the CLI's daemon verbs, then asks for a refresh, opening the manager at "overview" when a
 * command fails. The alerts toggle flips the stored value through the CLI and records the new
 * value with a hold deadline. Unknown ids do nothing.
 */
#include "tray/menu_actions.h"

#include "tray/activation.h"
#include "tray/presentation.h"
#include "tray/records.h"
#include "tray/settings.h"

namespace ostrand::tray {

void handle_menu_event(shell::App& app, const std::string& id) {
  if (id == "open") {
    open_manager(app, std::nullopt);
  } else if (id == "editor") {
    activate_app(app);
  } else if (id == "signin" || id == "update") {
    open_manager(app, id);
  } else if (id == "start" || id == "phone") {
    agent_action(app, "start");
  } else if (id == "stop" || id == "restart") {
    agent_action(app, id);
  } else if (id == "alerts") {
    toggle_alerts(app);
  } else if (id == "autostart") {
    (void)autostart_set(app, !autostart_get(app));
  } else if (id == "quit") {
    hook_spawn(app, [&app] { quit_from_tray(app); });
  }
}

void agent_action(shell::App& app, std::string word) {
  hook_spawn(app, [&app, word = std::move(word)] { run_agent_action(app, word); });
}

bool run_daemon_command(shell::App& app, const std::string& verb) { return hook_run_cli_ok(app, {"daemon", verb}); }

void run_agent_action(shell::App& app, const std::string& word) {
  std::string verb = word;
  // Restart is a stop followed by a start. A failed stop ends the action there, so start never
  // runs after a stop that did not succeed.
  if (word == "restart") {
    if (!run_daemon_command(app, "stop")) {
      request_refresh(app);
      open_manager(app, "overview");
      return;
    }
    verb = "start";
  }
  bool ok = run_daemon_command(app, verb);
  request_refresh(app);
  if (!ok) open_manager(app, "overview");
}

void toggle_alerts(shell::App& app) {
  std::uint8_t value = read_alerts(app);
  // Any stored value other than the two known states leaves the toggle inert.
  if (value != kAlertsOff && value != kAlertsOn) return;
  hook_spawn(app, [&app, value] { run_alerts_toggle(app, value); });
}

void run_alerts_toggle(shell::App& app, std::uint8_t value_read, std::chrono::milliseconds hold) {
  // Repeats the check because this function can also be called directly, not only through
  // toggle_alerts.
  if (value_read != kAlertsOff && value_read != kAlertsOn) return;
  bool ok = hook_run_cli_ok(app, {"alerts", value_read == kAlertsOff ? "on" : "off"});
  if (ok) {
    const auto until = hook_now(app) + hold;
    // Stores the flipped value with hold_until set to now plus hold, taken after the CLI call
    // succeeds.
    alerts_record(app).with([&](Alerts& a) {
      a.value = value_read == kAlertsOff ? kAlertsOn : kAlertsOff;
      a.hold_until = until;
    });
    refresh_tray(app);
  } else {
    refresh_tray(app);
    open_manager(app, "settings");
  }
}

void quit_from_tray(shell::App& app) {
  // Stops the daemon only for agent kinds ordered after Local, ignoring any failure, and exits
  // either way.
  if (read_current(app).kind > AgentKind::Local) (void)hook_run_cli_ok(app, {"daemon", "stop"});
  app.exit(0);
}

}  // namespace ostrand::tray
