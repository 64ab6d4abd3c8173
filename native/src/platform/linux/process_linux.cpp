/*
 * Starts and collects child processes on Linux with posix_spawn. start_process checks the
 * description and builds pipes, file actions, signal settings and a merged environment. It returns
 * a Child that owns the process id and the parent's reading ends. Child::wait and try_wait reap
 * the child once, and reaped_ then keeps kill and further waits away from an id that may have been
 * reused. run_process takes both reading ends, drains them with poll until both close, and only
 * then reaps the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace ostrand::platform {
namespace {

// Leaves fd at -1, so a second call on the same variable, as cleanup makes after an earlier close,
// does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Example: a child that calls exit(3) gives 3, and one ended by SIGKILL (9) gives -(128 + 9) =
// -137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Negative, as a crashed Windows process's code reads when taken as signed, and never -1,
  // which callers keep for "the code could not be learned".
  if (WIFSIGNALED(status)) return -(128 + WTERMSIG(status));
  return -1;
}

// Inherited variables keep their order from environ, and a name seen twice there keeps its first
// value. An override replaces a value in place, appends a new name at the end, or erases the name,
// which the final lookup then skips. Entries without '=' are dropped.
std::vector<std::string> merged_environment(const ProcessSpec& proc) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  // The e && test guards against a null environ.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto name = entry.substr(0, eq);
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : proc.env) {
    if (value) {
      if (vars.insert_or_assign(name, *value).second) order.push_back(name);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& name : order)
    if (auto it = vars.find(name); it != vars.end()) out.push_back(name + "=" + it->second);
  return out;
}

struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

// The moved-from Child keeps reaped_ but gets pid -1, so its wait, try_wait and kill no longer
// touch the process.
Child::Child(Child&& o) noexcept : pid_(o.pid_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.out_fd_ = o.err_fd_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Only the old descriptors are closed; the old process is neither waited on nor killed, as in
    // the destructor.
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    reaped_ = o.reaped_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
  }
  return *this;
}

Child::~Child() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

int Child::take_out_fd() { return std::exchange(out_fd_, -1); }
int Child::take_err_fd() { return std::exchange(err_fd_, -1); }

Result<int> Child::wait() {
  // Once reaped_ is set, the id may already belong to another process, so it is never waited on
  // again.
  if (pid_ <= 0 || reaped_) return failure("no child to wait for");
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) return failure(std::string("waiting for the process failed: ") + std::strerror(errno));
  }
  reaped_ = true;
  return decode_status(status);
}

Result<std::optional<int>> Child::try_wait() {
  if (pid_ <= 0 || reaped_) return failure("no child to wait for");
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (r == 0) return std::optional<int>();
  if (r != pid_) return failure(std::string("waiting for the process failed: ") + std::strerror(errno));
  reaped_ = true;
  return std::optional<int>(decode_status(status));
}

void Child::kill() {
  // Nothing is sent after reaping, when the id may have been reused.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The system takes C strings, which end at a NUL: such a description would start something other than
// what it names, so it is refused whole.
Result<void> check_c_strings(const ProcessSpec& proc) {
  if (holds_nul(proc.argv[0])) return failure("the program path holds a NUL character");
  for (std::size_t i = 1; i < proc.argv.size(); ++i)
    if (holds_nul(proc.argv[i])) return failure("an argument holds a NUL character");
  for (const auto& [name, value] : proc.env)
    if (holds_nul(name) || (value && holds_nul(*value))) return failure("an environment variable holds a NUL character");
  if (proc.cwd && holds_nul(proc.cwd->native())) return failure("the working folder holds a NUL character");
  return {};
}

}  // namespace

Result<Child> start_process(const ProcessSpec& proc) {
  // argv[0] is read by check_c_strings and by posix_spawn, so an empty list is refused first.
  if (proc.argv.empty()) return failure("no program to start");
  if (auto ok = check_c_strings(proc); !ok) return failure(ok.error());
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  const auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  // Both pipes are close-on-exec, so children spawned at the same time elsewhere do not inherit
  // them. If the second pipe fails, cleanup also closes the first.
  if ((proc.out == Output::pipe && ::pipe2(out, O_CLOEXEC) != 0) || (proc.err == Output::pipe && ::pipe2(err, O_CLOEXEC) != 0)) {
    const std::string why = std::strerror(errno);
    cleanup();
    return failure("cannot create a pipe: " + why);
  }

  // Actions frees the file actions and the attributes on every return below.
  Actions a;
  posix_spawn_file_actions_addopen(&a.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child a copy without close-on-exec, so the O_CLOEXEC writing end itself closes
  // at exec while standard output stays open.
  if (proc.out == Output::pipe)
    posix_spawn_file_actions_adddup2(&a.fa, out[1], STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&a.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (proc.err == Output::pipe)
    posix_spawn_file_actions_adddup2(&a.fa, err[1], STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&a.fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The folder changes in the child only; the parent's working folder is untouched.
  if (proc.cwd) posix_spawn_file_actions_addchdir_np(&a.fa, proc.cwd->c_str());

  // The parent ignores SIGPIPE; the child starts with ordinary signal handling.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // SETSIGDEF restores SIGPIPE in the child, since an ignored signal stays ignored across exec.
  // SETSIGMASK clears the signals blocked in the calling thread, because the mask is inherited
  // too.
  posix_spawnattr_setsigdefault(&a.attr, &defaults);
  posix_spawnattr_setsigmask(&a.attr, &empty);
  posix_spawnattr_setflags(&a.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // posix_spawn takes non-const pointers but does not write through them. proc.argv and
  // env_strings outlive the call, so these pointers stay valid.
  for (const auto& s : proc.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  const auto env_strings = merged_environment(proc);
  std::vector<char*> envp;
  for (const auto& s : env_strings) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // rc is the error number itself, not errno.
  const int rc = ::posix_spawn(&pid, argv[0], &a.fa, &a.attr, argv.data(), envp.data());
  // The writing ends are closed in the parent whether or not the spawn worked, so the reading ends
  // see end of file once the child stops holding them.
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    cleanup();
    return failure(std::string(std::strerror(rc)));
  }
  // out[0] and err[0] are still -1 for a discarded stream, which out_fd() and err_fd() then
  // report.
  return Child(pid, out[0], err[0]);
}

// Stops at end of file or at the first error other than EINTR, and returns what was read up to
// then.
std::string read_all(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return data;
}

Result<Finished> run_process(const ProcessSpec& proc) {
  auto child = start_process(proc);
  if (!child) return std::unexpected(child.error());
  Finished f;
  int fds[2] = {child->take_out_fd(), child->take_err_fd()};
  std::string* sinks[2] = {&f.out, &f.err};
  std::optional<std::string> read_error;
  char buf[65536];
  // One poll serves both pipes, so a child blocked on one full pipe cannot stall the parent while
  // it waits on the other. Only open descriptors are polled: with stdout discarded, n is 1 and
  // which[0] is 1, mapping back to fds[1].
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = pollfd{fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = std::strerror(errno);
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // POLLHUP and POLLERR are handled too. At the end, read returns 0 or an error and the
      // descriptor is closed, which is what ends the loop.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0) {
        close_fd(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!read_error) read_error = std::strerror(errno);
        close_fd(fds[i]);
      }
    }
  }
  for (int& fd : fds) close_fd(fd);
  // Collected even after a read error, so no zombie is left behind.
  auto code = child->wait();
  // A read error is reported ahead of the exit code.
  if (read_error) return failure("reading the process's output failed: " + *read_error);
  if (!code) return std::unexpected(code.error());
  f.code = *code;
  return f;
}

}  // namespace ostrand::platform
