#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

// The setup step the shell runs once on the main thread when the event loop starts.
namespace ostrand::tray {

inline constexpr char kUpgradeTitle[] = "Code on this computer with Ostrand";
inline constexpr char kUpgradeBody[] =
    "Ostrand can now open your editor in its own window. Turn it on in Settings \xE2\x86\x92 General.";

// In order: runtime set-up thread, first run or upgrade of tray.json, the shared records, the tray
// icon "main", the state refresher, then the first window. `args` is this process's command line,
// its program path first. Fails only when the tray icon cannot be made.
Result<void> setup_app(shell::App& app, const std::vector<std::string>& args);

// A released left button activates; every other pointer event does nothing.
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace ostrand::tray
