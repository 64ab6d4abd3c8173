#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ostrand {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Non-blocking, so a fifo in the file's place cannot hold up the open; only a regular file is
  // read, so no device or pipe can make the read endless.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kSmallFileLimit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      // The file may grow while it is read.
      if (data.size() > kSmallFileLimit) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;  // an I/O error
    }
  }
  ::close(fd);
  if (data.size() > kSmallFileLimit) return std::nullopt;
  return data;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // A file that is replaced keeps its permission bits; a new one is private to the user.
  mode_t mode = 0600;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failure("cannot write " + path.string() + ": " + std::strerror(errno));
  auto give_up = [&](int error) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure("cannot write " + path.string() + ": " + std::strerror(error));
  };
  // The umask applied at open() must not narrow the old mode either.
  if (::fchmod(fd, mode) != 0) return give_up(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(n < 0 ? errno : EIO);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return failure("cannot write " + path.string() + ": " + std::strerror(error));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(tmp.c_str());
    return failure("cannot write " + path.string() + ": " + std::strerror(error));
  }
  return {};
}

}  // namespace ostrand
