#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cwctype>
#include <system_error>
#include <thread>

#include "platform/command_line.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace ostrand::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::_close(fd);
  fd = -1;
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

// Variable names are compared without regard to case, as Windows does.
std::wstring upper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(c));
  return out;
}

// This process's environment with the overrides applied, as the sorted block CreateProcessW takes.
std::wstring environment_block(const ProcessSpec& proc) {
  struct Var {
    std::wstring key, entry;
  };
  std::vector<Var> vars;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
      const std::wstring_view entry(e);
      // A name may begin with "=" (the per-drive folders "=C:"), so the separator is sought after it.
      const auto eq = entry.find(L'=', 1);
      if (eq == std::wstring_view::npos) continue;
      vars.push_back({upper(entry.substr(0, eq)), std::wstring(entry)});
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : proc.env) {
    const std::wstring wname = win32::to_wide(name);
    const std::wstring key = upper(wname);
    std::erase_if(vars, [&](const Var& v) { return v.key == key; });
    if (value) vars.push_back({key, wname + L"=" + win32::to_wide(*value)});
  }
  std::stable_sort(vars.begin(), vars.end(), [](const Var& a, const Var& b) { return a.key < b.key; });
  std::wstring out;
  for (const auto& v : vars) {
    out += v.entry;
    out += L'\0';
  }
  out += L'\0';
  if (vars.empty()) out += L'\0';
  return out;
}

// The null device, inheritable, for a standard handle nobody reads or writes.
HANDLE open_null(bool for_write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", for_write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

// A pipe whose writing end the child inherits; the reading end stays with us as a descriptor.
bool make_pipe(Handle& write_end, int& read_fd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  write_end.h = w;
  read_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  if (read_fd < 0) {
    ::CloseHandle(r);
    return false;
  }
  return true;
}

}  // namespace

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), reaped_(o.reaped_), process_handle_(o.process_handle_) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
  o.process_handle_ = nullptr;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (process_handle_) ::CloseHandle(process_handle_);
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    reaped_ = o.reaped_;
    process_handle_ = o.process_handle_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
    o.process_handle_ = nullptr;
  }
  return *this;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (process_handle_) ::CloseHandle(process_handle_);
}

int Child::take_out_fd() { return std::exchange(out_fd_, -1); }
int Child::take_err_fd() { return std::exchange(err_fd_, -1); }

// The exit code is an unsigned 32-bit value; read as signed, a crash code comes out negative.
Result<int> Child::wait() {
  if (!process_handle_ || reaped_) return failure("no child to wait for");
  if (::WaitForSingleObject(process_handle_, INFINITE) != WAIT_OBJECT_0)
    return failure("waiting for the process failed: " + win32::error_message(::GetLastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_handle_, &code))
    return failure("waiting for the process failed: " + win32::error_message(::GetLastError()));
  reaped_ = true;
  return static_cast<int>(code);
}

Result<std::optional<int>> Child::try_wait() {
  if (!process_handle_ || reaped_) return failure("no child to wait for");
  const DWORD w = ::WaitForSingleObject(process_handle_, 0);
  if (w == WAIT_TIMEOUT) return std::optional<int>();
  if (w != WAIT_OBJECT_0) return failure("waiting for the process failed: " + win32::error_message(::GetLastError()));
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_handle_, &code))
    return failure("waiting for the process failed: " + win32::error_message(::GetLastError()));
  reaped_ = true;
  return std::optional<int>(static_cast<int>(code));
}

void Child::kill() {
  if (process_handle_ && !reaped_) ::TerminateProcess(process_handle_, 1);
}

Result<Child> start_process(const ProcessSpec& proc) {
  if (proc.argv.empty()) return failure("no program to start");
  Handle in, out_w, err_w;
  int out_fd = -1, err_fd = -1;
  const auto fail = [&](const std::string& what) {
    const DWORD code = ::GetLastError();
    close_fd(out_fd);
    close_fd(err_fd);
    return failure(what + win32::error_message(code));
  };
  in.h = open_null(false);
  if (in.h == INVALID_HANDLE_VALUE) return fail("cannot open the null device: ");
  if (proc.out == Output::pipe ? !make_pipe(out_w, out_fd) : (out_w.h = open_null(true)) == INVALID_HANDLE_VALUE)
    return fail("cannot create a pipe: ");
  if (proc.err == Output::pipe ? !make_pipe(err_w, err_fd) : (err_w.h = open_null(true)) == INVALID_HANDLE_VALUE)
    return fail("cannot create a pipe: ");

  // Only these three handles reach the child, even while other threads start children of their own
  // with inheritable handles of theirs.
  HANDLE inherit[3] = {in.h, out_w.h, err_w.h};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail("cannot prepare the process: ");
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr))
    return fail("cannot prepare the process: ");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.h;
  si.StartupInfo.hStdOutput = out_w.h;
  si.StartupInfo.hStdError = err_w.h;
  si.lpAttributeList = attrs;

  const std::wstring program = win32::to_wide(proc.argv[0]);
  std::wstring command_line = win32::to_wide(windows_command_line(proc.argv));
  std::wstring env = environment_block(proc);
  const std::wstring cwd = proc.cwd ? proc.cwd->wstring() : std::wstring();

  PROCESS_INFORMATION pi{};
  // The program is taken as given (no search, no ".exe" added), as posix_spawn takes it on Linux.
  const BOOL ok = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                   env.data(), proc.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
  if (!ok) {
    const DWORD code = ::GetLastError();
    close_fd(out_fd);
    close_fd(err_fd);
    return failure(win32::error_message(code) + " (" + proc.argv[0] + ")");
  }
  ::CloseHandle(pi.hThread);
  // Our copies of the child's ends go now, so the pipes close when the child ends.
  return Child(static_cast<int>(pi.dwProcessId), out_fd, err_fd, pi.hProcess);
}

std::string read_all(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end; a broken pipe is the end too
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::_close(fd);
  return data;
}

Result<Finished> run_process(const ProcessSpec& proc) {
  auto child = start_process(proc);
  if (!child) return std::unexpected(child.error());
  Finished f;
  // Anonymous pipes cannot be waited on together, so standard error has a reader of its own.
  const int err_fd = child->take_err_fd();
  std::thread err_reader;
  if (err_fd >= 0) {
    try {
      err_reader = std::thread([&f, err_fd] { f.err = read_all(err_fd); });
    } catch (const std::system_error& e) {
      ::_close(err_fd);
      child->kill();
      (void)child->wait();
      return failure(std::string("reading the process's output failed: ") + e.what());
    }
  }
  if (const int out_fd = child->take_out_fd(); out_fd >= 0) f.out = read_all(out_fd);
  if (err_reader.joinable()) err_reader.join();
  auto code = child->wait();
  if (!code) return std::unexpected(code.error());
  f.code = *code;
  return f;
}

}  // namespace ostrand::platform
