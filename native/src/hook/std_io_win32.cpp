#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "hook/std_io.h"
#include "platform/win32/wide.h"

namespace ostrand::hook {

// Windows raises no signal for a broken pipe, and a missing standard handle stays missing (a
// later file never takes its place), so only the C runtime's error stream, used by the fatal
// path, needs telling not to turn line feeds into CR LF.
void prepare_standard_handles() { ::_setmode(2, _O_BINARY); }

// The C runtime's argv is in the ANSI code page; the command line itself is UTF-16.
std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return args;
  for (int i = 1; i < argc; ++i) args.push_back(platform::win32::to_utf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wname = platform::win32::to_wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return platform::win32::to_utf8(value);
    }
    value.resize(n);  // n is the size needed, terminator included
  }
}

// The C runtime here keeps one heap for every thread: nothing to prepare.
void prepare_allocator() {}

std::size_t stdin_size_hint() {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK) return 0;
  LARGE_INTEGER size{}, at{}, zero{};
  if (!::GetFileSizeEx(h, &size) || !::SetFilePointerEx(h, zero, &at, FILE_CURRENT)) return 0;
  return at.QuadPart >= 0 && at.QuadPart < size.QuadPart ? static_cast<std::size_t>(size.QuadPart - at.QuadPart) : 0;
}

// An anonymous pipe cannot be waited on, so a pipe is asked how much it holds until it holds
// something, has ended or the time is up. Files and anything else are always ready: the read
// itself reports what they hold.
bool wait_for_stdin(int ms) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_CHAR) return ::WaitForSingleObject(h, static_cast<DWORD>(ms < 0 ? 0 : ms)) != WAIT_TIMEOUT;
  if (type != FILE_TYPE_PIPE) return true;
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(1);
  }
}

StdinChunk read_stdin(char* buffer, std::size_t capacity) {
  const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {StdinChunk::Kind::end};
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(h, buffer, static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30)), &n, nullptr)) {
      if (n == 0) return {StdinChunk::Kind::end};
      return {StdinChunk::Kind::data, n};
    }
    switch (::GetLastError()) {
      case ERROR_OPERATION_ABORTED:
        continue;  // interrupted
      case ERROR_BROKEN_PIPE:
      case ERROR_HANDLE_EOF:
      case ERROR_INVALID_HANDLE:
        return {StdinChunk::Kind::end};  // the writer closed its end, or there is no input at all
      default:
        return {StdinChunk::Kind::error};
    }
  }
}

// A missing or invalid handle counts as written. No FlushFileBuffers: these writes are unbuffered, and on a pipe it would wait for the reader.
bool write_standard(StdStream stream, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &n, nullptr))
      return ::GetLastError() == ERROR_INVALID_HANDLE;  // an invalid handle counts as a missing one
    if (n == 0) return false;  // nothing taken: the next try would do no better
    bytes.remove_prefix(n);
  }
  return true;
}

// Like _exit: no exit handlers, no waiting for a thread blocked on standard input.
void end_process(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace ostrand::hook
