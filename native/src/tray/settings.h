#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shell/shell.h"

// The tray's own settings file, tray.json in the application's configuration folder, and launch
// at login, which lives only in the shell's facility.
namespace ostrand::tray {

inline constexpr char kTraySettingsFile[] = "tray.json";
inline constexpr char kAppModeKey[] = "appMode";
inline constexpr char kAutostartInitializedKey[] = "autostartInitialized";
inline constexpr char kUnknownMode[] = "unknown mode ";

enum class AppMode { agent, full };
std::string_view app_mode_text(AppMode mode);  // "agent", "full"

// The whole file as an object; {} when it is missing, unreadable, not JSON or not an object.
Json read_tray_settings(shell::App& app);

// Sets one member and rewrites the file compactly with its keys in byte order. Every other member
// is written back exactly as it was read (numbers keep their digits). Failures are dropped.
void write_tray_setting(shell::App& app, std::string_view key, const Json& value);

// The file's text after setting one member of `existing`: exposed for tests.
std::string tray_settings_text_with(std::string_view existing, std::string_view key, const Json& value);

// "agent" or "full", byte for byte; anything else is none.
std::optional<AppMode> app_mode(shell::App& app);

// Fails with "unknown mode " + mode, leaving the file alone; otherwise writes and redraws the tray.
Result<void> app_mode_set(shell::App& app, std::string_view mode);

// False when the facility cannot tell.
bool autostart_get(shell::App& app);
// The facility's error text, or success and a tray redraw.
Result<void> autostart_set(shell::App& app, bool enabled);

}  // namespace ostrand::tray
