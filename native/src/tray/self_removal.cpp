#include "tray/self_removal.h"

#include <unistd.h>

#include "common/text.h"
#include "platform/platform.h"

namespace ostrand::tray {

namespace {

// Waits until the program has ended, runs the uninstaller, then removes what is left.
constexpr char kRemovalScript[] = "sleep 2; \"$1/uninstall\"; rm -rf -- \"$1\"";

// A regular file (links followed) that we may run.
bool is_runnable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

bool folder_text_refused(std::string_view folder_text) {
  return folder_text.find_first_of("\"&|<>^%!") != std::string_view::npos;
}

std::string windows_removal_argument(std::string_view f) {
  std::string a = "/d /s /c \"ping -n 3 127.0.0.1 >nul & \"";
  a += f;
  a += "\\uninstall.exe\" /S _?=";
  a += f;
  a += "& rmdir /s /q \"";
  a += f;
  a += "\"\"";
  return a;
}

platform::ProcessSpec removal_process(const std::filesystem::path& folder) {
  platform::ProcessSpec desc;
  desc.argv = {"/bin/sh", "-c", kRemovalScript, "ostrand-remove", folder.string()};
  desc.out = platform::Output::discard;
  desc.err = platform::Output::discard;
  return desc;
}

RemovalSeams real_removal_seams() {
  RemovalSeams s;
  s.program_path = [] { return platform::own_program_path(); };
  s.start = [](const platform::ProcessSpec& desc) -> Result<void> {
    auto child = platform::start_process(desc);
    if (!child) return failure(child.error());
    return {};  // the interpreter outlives us; nobody waits for it
  };
  return s;
}

Result<Json> remove_app(shell::App& app, const RemovalSeams& seams) {
  // Every check comes before anything changes.
  const auto program = seams.program_path();
  if (!program || !program->has_parent_path()) return failure(kNotInstalledHere);
  const auto folder = program->parent_path();
  if (folder.filename() != kInstallFolderName) return failure(kNotInstalledHere);
  if (!is_runnable_file(folder / kUninstallerName)) return failure(kNotInstalledHere);
  // A text that does not name the folder exactly could name another one.
  const std::string text = folder.string();
  if (!is_valid_utf8(text) || folder_text_refused(text)) return failure(kNotInstalledHere);

  (void)app.autostart_disable();
  if (auto started = seams.start(removal_process(folder)); !started) return failure(started.error());
  // Posted, so the exit comes after this call has been answered.
  app.post([&app] { app.exit(0); });
  return Json(nullptr);
}

Result<Json> remove_app(shell::App& app) { return remove_app(app, real_removal_seams()); }

}  // namespace ostrand::tray
