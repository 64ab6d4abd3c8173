/*
 * Answers the questions of platform.h through Windows calls: known folders from the shell, the
 * module path, process liveness by opening the process, the session id, working-set trimming and
 * whether standard input is a console or a pseudo-terminal pipe. g_profile_failure is the only
 * shared state, and only the testing hook sets it.
 */
#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/wide.h"

namespace ostrand::platform {

namespace {
// Atomic, so a test on any thread can set it while profile_dir reads it.
std::atomic<bool> g_profile_failure{false};

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
  PWSTR found = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &found);
  std::optional<std::filesystem::path> out;
  // lstrlenW gives the length in UTF-16 units up to the terminating NUL.
  if (SUCCEEDED(hr) && found) out = std::filesystem::path(std::wstring(found, static_cast<std::size_t>(::lstrlenW(found))));
  ::CoTaskMemFree(found);  // also after a failure, as the call asks
  return out;
}
}  // namespace

namespace testing {
void force_profile_dir_failure(bool on) { g_profile_failure = on; }
}  // namespace testing

// The known folder, never USERPROFILE: the variable is the user's to change, the folder is not.
std::optional<std::filesystem::path> profile_dir() {
  if (g_profile_failure) return std::nullopt;
  return known_folder(FOLDERID_Profile);
}

std::optional<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

Result<std::filesystem::path> own_program_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return failure("cannot find the program's own path: " + win32::error_message(::GetLastError()));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return failure("cannot find the program's own path: it is too long");
    // Truncation shows as n equal to the buffer size. The buffer grows 260, 520 and so on up to
    // 33280 units, and the call gives up once a buffer of 32768 or more is still too small.
    buf.resize(buf.size() * 2);  // cut off: try again with more room
  }
}

bool process_alive(std::int64_t pid) {
  // Ids outside the DWORD range cannot be passed to OpenProcess, so they return false before any
  // lookup.
  if (pid < 1 || pid > 4294967295LL) return false;
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Any other failure, such as no process with that id, reads as not alive.
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // it exists, but belongs to someone else
  DWORD code = 0;
  const BOOL read = ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  // An exit code of STILL_ACTIVE (259) cannot be told apart from a running process, so it reads as
  // alive; a failed read also counts as alive.
  return !read || code == STILL_ACTIVE;
}

std::optional<std::uint32_t> current_session_id() {
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) return std::nullopt;
  return static_cast<std::uint32_t>(session);
}

// Passing (SIZE_T)-1 for both limits asks the system to remove as many pages as it can.
void trim_working_set() { ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1)); }

bool stdin_is_terminal() {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return true;
  // A handle that is not a console can still be a pseudo-terminal only if it is a pipe, which is
  // then judged by its name.
  if (::GetFileType(h) != FILE_TYPE_PIPE) return false;
  // Room for the length and 260 UTF-16 units, as a DWORD-aligned buffer.
  alignas(FILE_NAME_INFO) unsigned char buf[524] = {};
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, buf, sizeof buf)) return false;
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf);
  if (info->FileNameLength > 521) return false;
  // FileNameLength counts bytes, so dividing by sizeof(wchar_t) gives UTF-16 units.
  return win32::is_pseudo_terminal_name(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
}

}  // namespace ostrand::platform
