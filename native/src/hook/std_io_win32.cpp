#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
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

// An anonymous pipe cannot be waited on, so one thread
// reads standard input for as long as it lasts and the main thread waits on what it has read.
namespace {

struct StdinPump {
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;
  bool ended = false;
  bool failed = false;
  bool started = false;

  void start() {
    if (started) return;
    started = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    std::vector<char> buffer(1 << 16);
    for (;;) {
      DWORD n = 0;
      const bool usable = h != nullptr && h != INVALID_HANDLE_VALUE;
      const bool ok = usable && ::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
      const DWORD error = ok || !usable ? 0 : ::GetLastError();
      if (error == ERROR_OPERATION_ABORTED) continue;  // interrupted
      std::lock_guard lock(mutex);
      if (ok && n > 0) {
        pending.append(buffer.data(), n);
      } else if (!usable || ok || error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ||
                 error == ERROR_INVALID_HANDLE) {
        ended = true;  // the writer closed its end, or there is no input at all
      } else {
        failed = true;
      }
      changed.notify_all();
      if (ended || failed) return;
    }
  }

  bool ready() const { return !pending.empty() || ended || failed; }
};

StdinPump& stdin_pump() {
  static StdinPump* pump = new StdinPump;  // never destroyed: its thread may outlive main
  pump->start();
  return *pump;
}

}  // namespace

bool wait_for_stdin(int ms) {
  StdinPump& pump = stdin_pump();
  std::unique_lock lock(pump.mutex);
  return pump.changed.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [&] { return pump.ready(); });
}

StdinChunk read_stdin(char* buffer, std::size_t capacity) {
  StdinPump& pump = stdin_pump();
  std::unique_lock lock(pump.mutex);
  pump.changed.wait(lock, [&] { return pump.ready(); });
  if (!pump.pending.empty()) {
    const std::size_t n = std::min(capacity, pump.pending.size());
    std::memcpy(buffer, pump.pending.data(), n);
    pump.pending.erase(0, n);
    return {StdinChunk::Kind::data, n};
  }
  return {pump.failed ? StdinChunk::Kind::error : StdinChunk::Kind::end};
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
