/*
 * Test helpers for environment variables, executable scripts and the source folder. ScopedEnv
 * records each variable's old value when it is set and restores every recorded value when it goes
 * out of scope. write_script makes POSIX shell scripts that act as node.
 */
#pragma once
// Helpers shared by the command-line, set-up and command tests of the tray.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/temp_home.h"

namespace ostrand::tray::test {

// Sets (or, with none, removes) environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Restores in reverse order, so a name set twice ends with the value saved before the first set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv& set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An executable shell script.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  // The shebang plus mode 0755 lets the script be executed directly as a process.
  testkit::write_file(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::filesystem::path source_dir() {
  const char* s = std::getenv("OSTRAND_SOURCE_DIR");
  // Without the variable, four parent_path steps climb from this header through tray, src and
  // native to the folder above them.
  return s ? std::filesystem::path(s) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

}  // namespace ostrand::tray::test
