#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "platform/process.h"
#include "shell/shell.h"

// Removes this installed copy of the program: the installer's uninstaller, then the folder.
namespace ostrand::tray {

inline constexpr char kNotInstalledHere[] =
    "This copy of the app wasn't installed by the Ostrand installer \xE2\x80\x94 delete it yourself.";
inline constexpr char kInstallFolderName[] = "Ostrand";
#ifdef _WIN32
inline constexpr char kUninstallerName[] = "uninstall.exe";
#else
inline constexpr char kUninstallerName[] = "uninstall";
#endif

// Characters the Windows command interpreter would read as part of the command line, "!" among
// them (delayed expansion may be on whatever /d says).
bool folder_text_refused(std::string_view folder_text);

// The one raw argument of cmd.exe that waits, runs the uninstaller silently in place and removes
// the folder. Pure text; the folder must have passed folder_text_refused.
std::string windows_removal_argument(std::string_view folder_text);

// The Linux removal: /bin/sh with a fixed script and the folder as its positional parameter.
platform::ProcessSpec removal_process(const std::filesystem::path& folder);

struct RemovalSeams {
  std::function<Result<std::filesystem::path>()> program_path;
  std::function<Result<void>(const platform::ProcessSpec&)> start;  // started, never waited for
};
RemovalSeams real_removal_seams();

// Command `remove_app`: null once the removal has started (the program then exits with code 0),
// the refusal text, or the start error's text.
Result<Json> remove_app(shell::App& app);
Result<Json> remove_app(shell::App& app, const RemovalSeams& seams);

}  // namespace ostrand::tray
