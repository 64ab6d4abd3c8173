#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "shell/shell.h"

// Opens the desktop editor the agent prepares in the data folder's desktop folder.
namespace ostrand::tray {

inline constexpr char kEditorTooLong[] = "The desktop editor took too long to get ready.";
inline constexpr char kEditorAgentDown[] = "Ostrand isn't running on this computer. Start it, then try again.";
inline constexpr char kEditorUnexpectedAnswer[] = "unexpected answer from the agent";
inline constexpr char kEditorUnexpectedProgram[] = "the agent offered an unexpected program";
inline constexpr char kEditorStartFailed[] = "couldn't start the desktop editor: ";

// Starts one launch on a thread of its own and returns at once.
void open_editor(shell::App& app);
// A copy of the last launch failure; none while empty.
std::optional<std::string> editor_error();

// Everything a launch touches, so tests can script it.
struct EditorSeams {
  std::function<std::optional<std::string>()> device_id;
  std::function<Result<Json>()> request_offer;  // POST /api/desktop-editor
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
  std::function<Result<void>(const platform::ProcessSpec&)> start;  // detached, reaped
  std::function<void(std::optional<std::string>)> open_manager;
  std::string desktop_dir;  // data folder + "desktop"
  std::chrono::steady_clock::duration pause = std::chrono::seconds(2);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(600);
};
EditorSeams real_editor_seams(shell::App& app);

// The launch thread's body.
void launch_desktop_editor(shell::App& app);
void launch_desktop_editor(const EditorSeams& seams);

// Lexical check that `command` lies in `folder` (or is it): "\" and "/" both separate, "" and "."
// parts are skipped, only a drive letter ignores case, no ".." after the folder's parts.
bool path_lies_in(std::string_view command, std::string_view folder);

// The offer's text arguments in order; anything but a list gives none.
std::vector<std::string> offer_args(const Json& offer);
// The offer's OSTRAND_INSTANCE_ID when it is 1 to 64 ASCII letters, digits or "-".
std::optional<std::string> offer_instance_id(const Json& offer);

}  // namespace ostrand::tray
