#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "shell/shell.h"

// The Manager page's road to the native side: 15 named commands with JSON arguments.
namespace ostrand::tray {

// Answered at once on the event-loop thread; they do only short work.
inline constexpr std::array<std::string_view, 11> kInlineCommands = {
    "cli_spawn",     "open_url",      "open_web_editor", "read_log_file", "app_mode_get", "app_mode_set",
    "autostart_get", "autostart_set", "open_editor",     "editor_error",  "remove_app",
};
// Run on threads of their own: they wait for the agent, a child process or the user.
inline constexpr std::array<std::string_view, 4> kTaskCommands = {"api", "cli", "local_status", "pick_folder"};

// True for the 15 names (byte for byte), whatever the command then answers; false otherwise,
// leaving the responder untouched so the shell rejects the call as unknown.
bool invoke_handler(shell::App& app, shell::Invocation call);

namespace testing {
// Replaces how a task gets its thread (default: a new detached thread). The starter may throw
// std::system_error, as a failed thread creation does. An empty function restores the default.
void set_task_starter(std::function<void(std::function<void()>)> starter);
}  // namespace testing

}  // namespace ostrand::tray
