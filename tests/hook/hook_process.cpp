/*
 * Starts the hook program as a child with posix_spawnp, with its standard input a pipe the test
 * writes and its standard output and error pipes drained by a background pump thread into buffers
 * guarded by one mutex. A further wake pipe interrupts the pump's poll: a byte asks it to close
 * the standard output reader, and end of file tells it to stop. next_line and unread_output read
 * the captured output as it grows, woken by a condition variable. wait reaps the child, joins the
 * pump and keeps the result for later calls.
 */
#include "hook_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace ostrand::hooktest {
namespace {

// errno must already describe the failure when ok is false, which is why the spawn failure below
// copies its return code into errno first.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Close-on-exec keeps every pipe end out of the child except those dup2'd onto 0, 1 and 2, which
// lose the flag; without it the child would hold the test's own ends open and the pump would never
// see end of file.
void make_pipe(int fds[2]) { check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2"); }

// Leaves the descriptor at -1, so closing it a second time is a no-op.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts from this process's environment and then applies the spec in order: a value sets or
// replaces a variable, and none removes it. The map keeps one entry per name, in sorted order, and
// entries without '=' are dropped.
std::vector<std::string> environment(const HookSpec& desc) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : desc.env) {
    if (value) {
      vars.insert_or_assign(name, *value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::filesystem::path hook_binary() {
  // An empty variable counts as unset, so the built-in path applies.
  if (const char* binary = std::getenv("OSTRAND_HOOK_BINARY"); binary && *binary) return binary;
  return OSTRAND_HOOK_BINARY;
}

namespace {

std::optional<std::string> runner() {
  const char* r = std::getenv("OSTRAND_HOOK_RUNNER");
  return r && *r ? std::optional<std::string>(r) : std::nullopt;
}

void empty_folder(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

}  // namespace

bool through_runner() { return runner().has_value(); }

HookHome::HookHome() {
  // Only with a shared data folder does the constructor touch the disk: that folder is wiped and
  // recreated so each test starts empty; otherwise the temporary home's own folder is used.
  if (const char* shared = std::getenv("OSTRAND_HOOK_DATA_DIR"); shared && *shared) {
    shared_ = shared;
    empty_folder(*shared_);
  }
}

HookHome::~HookHome() {
  std::error_code ec;
  if (shared_) std::filesystem::remove_all(*shared_, ec);
}

std::filesystem::path HookHome::data_dir() const { return shared_ ? *shared_ : home_.data_dir(); }

// Through a runner the child's process ids are not this process's, so no pid is offered.
std::optional<std::int64_t> agent_pid() {
  if (runner()) return std::nullopt;
  return ::getpid();
}

HookProcess::HookProcess(const HookSpec& desc) {
  ::signal(SIGPIPE, SIG_IGN);  // feeding a hook that has already ended must not end the test
  int in[2], out[2], err[2], wake[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  make_pipe(wake);

  // A reader that is gone must be gone before the hook can write, or the write may still land.
  if (desc.out == Stream::reader_closed) close_fd(out[0]);
  if (desc.err == Stream::reader_closed) close_fd(err[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // Missing closes the child's descriptor so it has no handle at all; captured and reader_closed
  // both give it the write end, and with reader_closed that end has no reader left.
  const auto place = [&](Stream mode, int write_end, int fd) {
    if (mode == Stream::missing) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, write_end, fd);
    }
  };
  place(desc.out, out[1], 1);
  place(desc.err, err[1], 2);
  if (desc.cwd) posix_spawn_file_actions_addchdir_np(&actions, desc.cwd->c_str());

  std::vector<std::string> argv_s{hook_binary().string()};
  // With a runner the command becomes runner, binary, arguments, and posix_spawnp looks the
  // runner's name up on PATH.
  if (const auto r = runner()) argv_s.insert(argv_s.begin(), *r);
  argv_s.insert(argv_s.end(), desc.args.begin(), desc.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = environment(desc);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child starts with default signal handling, as under Claude Code, whatever this test ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Taken just before spawning, so age and HookRun::elapsed include the spawn itself.
  started_ = std::chrono::steady_clock::now();
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawnp returns its error instead of setting errno, so the code is copied into errno for
  // check's message.
  if (rc != 0) {
    errno = rc;
    check(false, "posix_spawn");
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  wake_rd_ = wake[0];
  wake_wr_ = wake[1];
  // The pump starts only after every descriptor field is set, because it reads them on its own
  // thread.
  pump_ = std::thread([this] { pump(); });
}

// A child still running is killed and reaped before its pipes are closed, so no zombie remains.
HookProcess::~HookProcess() {
  if (!finished_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  close_fd(in_fd_);
  close_fd(wake_wr_);  // ends the pump even if a pipe stays open
  if (pump_.joinable()) pump_.join();
  close_fd(wake_rd_);
}

// Runs until both output pipes have ended or failed, or until the wake pipe is closed; poll
// ignores entries whose descriptor is negative, so closed pipes drop out of the set.
void HookProcess::pump() {
  for (;;) {
    pollfd p[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_rd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) break;
    const int r = ::poll(p, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // A wake byte is handled before any output in the same round; output that is still pending
    // stays ready for the next poll.
    if (p[2].revents) {
      char c;
      if (::read(wake_rd_, &c, 1) <= 0) {  // the test is done with this process
        close_fd(out_fd_);
        close_fd(err_fd_);
        break;
      }
      const std::lock_guard lock(mutex_);
      // Closing the read end under the lock makes the child's later writes to standard output
      // fail, as close_stdout_reader promises.
      if (close_out_) close_fd(out_fd_);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      int& fd = i == 0 ? out_fd_ : err_fd_;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file or an error closes only that pipe; the other one keeps being read.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close_fd(fd);
        continue;
      }
      {
        const std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
      // Waiters are woken after each chunk, outside the lock.
      grew_.notify_all();
    }
  }
  grew_.notify_all();
}

// Loops because a pipe write may take fewer bytes than asked; with SIGPIPE ignored, writing to a
// hook that has ended returns an error instead of ending the test.
void HookProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the hook has gone; the test sees that in its results
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HookProcess::close_stdin() { close_fd(in_fd_); }

void HookProcess::close_stdout_reader() {
  {
    const std::lock_guard lock(mutex_);
    close_out_ = true;
  }
  const char c = 'x';
  (void)!::write(wake_wr_, &c, 1);
}

// taken_ marks how much of out_ earlier calls have consumed, and the predicate is checked before
// any waiting, so a buffered line returns at once. For example, with out_ holding "a\nb" and
// taken_ 0, the call returns "a" and sets taken_ to 2, and the next call waits for a line feed
// after "b".
std::optional<std::string> HookProcess::next_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::size_t lf = std::string::npos;
  grew_.wait_for(lock, timeout, [&] { return (lf = out_.find('\n', taken_)) != std::string::npos; });
  if (lf == std::string::npos) return std::nullopt;
  std::string line = out_.substr(taken_, lf - taken_);
  taken_ = lf + 1;
  return line;
}

std::string HookProcess::unread_output() {
  const std::lock_guard lock(mutex_);
  return out_.substr(taken_);
}

std::chrono::milliseconds HookProcess::age() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
}

// Polls waitpid every 2 ms instead of blocking, so the deadline can end the wait; once the child
// has been reaped, later calls return the stored run.
std::optional<HookRun> HookProcess::wait(std::chrono::milliseconds timeout) {
  if (finished_) return finished_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  HookRun run;
  run.elapsed = age();
  // A child killed by SIGKILL (9) gives 137; -1 is left only for a status that is neither an exit
  // nor a signal.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  close_fd(in_fd_);
  if (pump_.joinable()) pump_.join();  // its pipes close with the process
  // The pump has been joined, so the buffers are read without the lock.
  run.out = out_;
  run.err = err_;
  finished_ = run;
  return finished_;
}

// Standard input is closed right after the input so that the hook sees end of file; a run that
// outlives the timeout throws, and the process's destructor then kills it.
HookRun run_hook(const HookSpec& desc, std::string_view input, std::chrono::milliseconds timeout) {
  HookProcess process(desc);
  process.write(input);
  process.close_stdin();
  if (auto run = process.wait(timeout)) return *run;
  throw std::runtime_error("ostrand-hook did not end in time");
}

}  // namespace ostrand::hooktest
