#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ostrand::platform {

enum class Output { pipe, discard };

struct ProcessSpec {
  std::vector<std::string> argv = {};  // argv[0] is the program path; no shell is involved
  // Variables set (value) or removed (none) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  std::optional<std::filesystem::path> cwd = {};
  Output out = Output::pipe;
  Output err = Output::pipe;
};

// A started child. Its standard input is the null device; pipes are close-on-exec (not inherited,
// on Windows) so that a child started at the same time on another thread never holds them open.
// The output descriptors are C runtime descriptors on Windows too, read with read_all().
class Child {
 public:
  Child() = default;
  Child(int pid, int out_fd, int err_fd, void* process_handle = nullptr)
      : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), process_handle_(process_handle) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pipes; never waits or kills

  int pid() const { return pid_; }
  int out_fd() const { return out_fd_; }  // -1 when discarded or taken
  int err_fd() const { return err_fd_; }
  int take_out_fd();  // caller owns and closes it
  int take_err_fd();

  // Waits for the end; the exit code, or -(128 + signal) for a child ended by a signal.
  Result<int> wait();
  // Without waiting: the exit code once it has ended, none while it runs.
  Result<std::optional<int>> try_wait();
  // Asks the child to end at once (SIGKILL on Linux, TerminateProcess on Windows).
  void kill();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  void* process_handle_ = nullptr;  // Windows: the process handle, closed with the Child
};

Result<Child> start_process(const ProcessSpec& proc);

struct Finished {
  int code = 0;
  std::string out;  // raw bytes, as the child wrote them
  std::string err;
};

// Starts the child, collects both outputs concurrently until both close, then waits for it.
Result<Finished> run_process(const ProcessSpec& proc);

// Reads a pipe until it closes; the descriptor is closed at the end.
std::string read_all(int fd);

}  // namespace ostrand::platform
