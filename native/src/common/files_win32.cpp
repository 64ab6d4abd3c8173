#include <windows.h>

#include <atomic>

#include "common/files.h"

namespace ostrand {
namespace {

std::string last_error_text() {
  return "error " + std::to_string(::GetLastError());
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Others may replace the file while it is read (the agent rewrites its files by renaming).
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;  // missing, a folder, no permission
  // Only a file on disk is read, so no device or pipe in its place can make the read endless.
  LARGE_INTEGER size{};
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
      static_cast<unsigned long long>(size.QuadPart) > kSmallFileLimit) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      ::CloseHandle(h);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, n);
    // The file may grow while it is read.
    if (data.size() > kSmallFileLimit) break;
  }
  ::CloseHandle(h);
  if (data.size() > kSmallFileLimit) return std::nullopt;
  return data;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(counter++);
  const HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("cannot write " + path.string() + ": " + last_error_text());
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (ok && left > 0) {
    DWORD n = 0;
    ok = ::WriteFile(h, p, static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30)), &n, nullptr) && n > 0;
    p += n;
    left -= n;
  }
  ok = ok && ::FlushFileBuffers(h);
  ok = ::CloseHandle(h) && ok;
  if (!ok || !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string why = last_error_text();
    ::DeleteFileW(tmp.c_str());
    return failure("cannot write " + path.string() + ": " + why);
  }
  return {};
}

}  // namespace ostrand
