#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

#include "shell/shell.h"
#include "tray/records.h"

// How the agent status shows on the tray icon: tooltip, image and right-click menu.
namespace ostrand::tray {

inline constexpr char kTrayIconId[] = "main";
inline constexpr char kWindowTitle[] = "Ostrand Agent";  // also the tooltip before the first redraw

std::string status_text(const AgentStatus& status);

// The built-in PNGs, drawn at build time (native/tools/icons).
namespace embedded {
std::string_view tray_png_dark();
std::string_view tray_png_amber();
std::string_view tray_png_grey();
}  // namespace embedded

// The PNG this status shows.
std::string_view tray_png_for(const AgentStatus& status);
// A 32x32 PNG as RGBA; anything else is an error.
Result<shell::Image> decode_tray_png(std::string_view png);

// The decoded 32x32 RGBA image for this status. A built-in image that does not decode ends the
// program ("embedded tray png").
shell::Image tray_icon_image(const AgentStatus& status);

// The menu for this status, reading the app mode, launch at login, Pending and Alerts now. Menus
// are plain data here, so building one cannot fail.
shell::Menu build_tray_menu(shell::App& app, const AgentStatus& status);

// Tooltip, image, then menu on the tray icon "main"; a step that fails is skipped, no icon means
// nothing happens. Redraws are serialised, so the one applied last is also the one built last.
// The shell calls made while drawing (tray setters, autostart_is_enabled, config_dir) must not
// wait for the event loop: the main thread redraws too.
void apply_tray_status(shell::App& app, const AgentStatus& status);

// Redraws for the status held in Current, read inside the redraw lock so it never undoes a newer
// redraw of the refresher.
void refresh_tray(shell::App& app);

}  // namespace ostrand::tray
