#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Launch at login on a freedesktop desktop: an autostart entry <config home>/autostart/<name>.desktop.
namespace ostrand::shell::gtk {

// One argument of an Exec line, at the quoting level of the Desktop Entry standard: wrapped
// in double quotes (escaping " ` $ \) when it holds a reserved character, is empty, or `always`.
std::string quote_exec_argument(std::string_view argument, bool always);

// The value of the Exec key for this command line: the program quoted always, the arguments
// when they need it, "%" doubled, then the string escapes of the key file applied. Fails when an
// argument is not UTF-8 text or holds a control character that a key file cannot carry.
Result<std::string> exec_value(const std::vector<std::string>& argv);

// The whole entry file.
Result<std::string> autostart_entry_text(std::string_view name, const std::vector<std::string>& argv);

// Whether a desktop reading this entry text starts it at login: a key file with a [Desktop Entry]
// group that is neither Hidden nor switched off by X-GNOME-Autostart-enabled=false.
bool entry_is_enabled(std::string_view text);

class AutostartEntry {
 public:
  // `file` is <config home>/autostart/<name>.desktop; `argv` the program path and its arguments.
  AutostartEntry(std::filesystem::path file, std::string name, std::vector<std::string> argv);

  Result<void> enable() const;
  Result<void> disable() const;  // success when there was no entry
  Result<bool> is_enabled() const;  // the entry exists and entry_is_enabled()

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string name_;
  std::vector<std::string> argv_;
};

}  // namespace ostrand::shell::gtk
