#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

#include "common/files.h"

namespace ostrand::platform {

namespace {
std::atomic<bool> g_profile_failure{false};
}

namespace testing {
void force_profile_dir_failure(bool on) { g_profile_failure = on; }
}  // namespace testing

std::optional<std::filesystem::path> profile_dir() {
  if (g_profile_failure) return std::nullopt;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

Result<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return failure("cannot find the program's own path: " + ec.message());
  return p;
}

namespace {

// A zombie has ended; only its parent has not collected it yet. Read with plain system calls
// (read_file): a file stream would set up the whole C++ locale, a good part of what the hook
// spends at start.
bool is_zombie(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::string& content = *stat;
  // The state follows the command name, which is in parentheses and may hold anything.
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

}  // namespace

bool process_alive(std::int64_t pid) {
  // kill() reads a negative or zero id as a process group, and pid_t is 32 bits wide.
  if (pid <= 0 || pid > INT_MAX) return false;
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno != EPERM) return false;
  return !is_zombie(id);
}

std::optional<std::uint32_t> current_session_id() { return std::nullopt; }

void trim_working_set() { malloc_trim(0); }

bool stdin_is_terminal() { return isatty(STDIN_FILENO) == 1; }

}  // namespace ostrand::platform
