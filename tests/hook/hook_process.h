#pragma once
// Runs the built ostrand-hook as Claude Code does: standard input a pipe that the test feeds
// and may hold open, standard output and error captured, exit code and wall time measured.
//
// The same tables run against another build of the program through a runner, as the Windows
// build runs under Wine:
//   OSTRAND_HOOK_BINARY    the program to run instead of the one built beside these tests
//   OSTRAND_HOOK_RUNNER    a program that runs it ("wine"): the command becomes RUNNER BINARY ARGS
//   OSTRAND_HOOK_DATA_DIR  the data folder that program reads, when the temporary profile folder
//                          cannot be made its profile (Wine's is fixed by its prefix); tests that
//                          share it must run one at a time

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/temp_home.h"

namespace ostrand::hooktest {

std::filesystem::path hook_binary();

// The profile of one test as the program under test sees it.
class HookHome {
 public:
  HookHome();   // an empty data folder
  ~HookHome();  // the shared data folder is emptied again
  HookHome(const HookHome&) = delete;
  HookHome& operator=(const HookHome&) = delete;
  std::filesystem::path data_dir() const;

 private:
  testkit::TempHome home_;
  std::optional<std::filesystem::path> shared_;
};

// True when the program runs through a runner, on another system whose files these tests' FIFOs
// and devices are not.
bool through_runner();

// A live process id for control.json: this test's, which a program run through a runner cannot
// see (its ids are the runner's), so none there.
std::optional<std::int64_t> agent_pid();

enum class Stream {
  captured,       // a pipe read by the test
  reader_closed,  // a pipe whose reading end is already closed: writes fail
  missing,        // no handle at all
};

struct HookSpec {
  std::vector<std::string> args{};
  // Set (value) or removed (none) on top of the test's own environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> cwd{};
  Stream out = Stream::captured;
  Stream err = Stream::captured;
};

struct HookRun {
  int code = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};  // from start to exit
};

class HookProcess {
 public:
  explicit HookProcess(const HookSpec& desc);
  ~HookProcess();  // kills a process that still runs
  HookProcess(const HookProcess&) = delete;
  HookProcess& operator=(const HookProcess&) = delete;

  void write(std::string_view bytes);  // to its standard input
  void close_stdin();
  void close_stdout_reader();  // from now on its writes to standard output fail

  // The next whole line of standard output, without its line feed; none when none comes in time.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Standard output not yet taken by next_line.
  std::string unread_output();

  // The run once the process has ended; none when it is still running after the time-out.
  std::optional<HookRun> wait(std::chrono::milliseconds timeout);
  // Time since the start.
  std::chrono::milliseconds age() const;

 private:
  void pump();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_rd_ = -1;
  int wake_wr_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::optional<HookRun> finished_;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string out_;
  std::size_t taken_ = 0;
  std::string err_;
  bool close_out_ = false;
  std::thread pump_;
};

// Feeds the input, closes standard input and waits for the end.
HookRun run_hook(const HookSpec& desc, std::string_view input,
                 std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace ostrand::hooktest
