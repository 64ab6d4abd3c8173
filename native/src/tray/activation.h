#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

// What opening the program does, and the Manager window.
namespace ostrand::tray {

inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kManagerTitle[] = "Ostrand Agent";
inline constexpr int kManagerWidth = 900;
inline constexpr int kManagerHeight = 620;
inline constexpr int kManagerMinWidth = 420;
inline constexpr int kManagerMinHeight = 460;

// Mode "full": the desktop editor (on a thread of its own); otherwise the Manager without a view.
// Returns at once.
void activate_app(shell::App& app);
// Thread body: sign-in view when signed out; a stopped agent is started first.
void activate_full_mode(shell::App& app);

// Opens or brings forward the Manager at an optional view, on a thread of its own.
void open_manager(shell::App& app, std::optional<std::string> view);
// Thread body of open_manager.
void show_manager_window(shell::App& app, const std::optional<std::string>& view);

// The open Manager window, or none.
std::shared_ptr<shell::Window> main_webview_window(shell::App& app);

// "index.html", or "index.html#" + view.
std::string manager_page(const std::optional<std::string>& view);
// location.hash = "<view>", the view written as a JSON string.
std::string hash_script(const std::string& view);

}  // namespace ostrand::tray
