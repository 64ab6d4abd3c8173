/*
 * Implements the hook's standard input and output on Linux with direct system calls on descriptors
 * 0, 1 and 2. Reads and writes retry when a signal interrupts them, and a descriptor that is
 * closed counts as ended or as written, not as an error. The two prepare calls change process-wide
 * state, so they run before the other calls and before any thread starts.
 */
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "hook/std_io.h"

namespace ostrand::hook {

void prepare_standard_handles() {
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when F_GETFD fails with EBADF; any other failure leaves
    // it alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is this one.
    const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // A descriptor other than fd would only leak, so it is closed again.
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

void prepare_allocator() { ::mallopt(M_ARENA_MAX, 1); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::size_t stdin_size_hint() {
  struct stat st{};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  // A 100-byte file read up to offset 30 gives 70; a position at or past the end gives 0.
  return at >= 0 && at < st.st_size ? static_cast<std::size_t>(st.st_size - at) : 0;
}

bool wait_for_stdin(int ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int n;
  // A negative ms makes poll wait without a time limit.
  do n = ::poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n != 0;  // an error or a hang-up is ready too: the read reports it
}

StdinChunk read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n > 0) return {StdinChunk::Kind::data, static_cast<std::size_t>(n)};
    if (n == 0) return {StdinChunk::Kind::end};
    if (errno == EINTR) continue;
    if (errno == EBADF) return {StdinChunk::Kind::end};
    return {StdinChunk::Kind::error};
  }
}

bool write_standard(StdStream stream, std::string_view bytes) {
  const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes no bytes fails. So does any error except EBADF, which means the handle
      // is missing.
      return n < 0 && errno == EBADF;
    }
  }
  return true;
}

// _exit skips atexit handlers and stdio flushing, so a thread blocked in read_stdin cannot hold
// the exit back.
void end_process(int code) { ::_exit(code); }

}  // namespace ostrand::hook
