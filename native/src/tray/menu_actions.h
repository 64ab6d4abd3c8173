#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "shell/shell.h"

// What the tray menu's items do.
namespace ostrand::tray {

inline constexpr std::chrono::milliseconds kAlertsHold{65000};

// Main thread. Unknown ids do nothing.
void handle_menu_event(shell::App& app, const std::string& id);

// "start", "stop" or "restart" on a thread of its own.
void agent_action(shell::App& app, std::string word);
void run_agent_action(shell::App& app, const std::string& word);
// "daemon" + verb; true exactly when the run exited with code 0.
bool run_daemon_command(shell::App& app, const std::string& verb);

// Flips the alerts value read now, on a thread of its own; nothing while it is unknown.
void toggle_alerts(shell::App& app);
void run_alerts_toggle(shell::App& app, std::uint8_t value_read, std::chrono::milliseconds hold = kAlertsHold);

// Thread body: stops a running agent (result ignored), then exits with code 0.
void quit_from_tray(shell::App& app);

}  // namespace ostrand::tray
