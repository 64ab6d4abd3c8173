/*
 * Keeps one running instance per user. claim takes a non-blocking exclusive flock on a lock file.
 * The winner binds a Unix socket under a private umask and starts a detached thread that accepts
 * peers, checks their uid, decodes a NUL-separated message for the Forwarded callback and answers
 * "ok". A later launch instead connects, checks the listener's uid, sends its working folder and
 * arguments, half-closes and waits for that "ok", retrying the lock every 50 ms until a deadline.
 */
#include "shell/gtk/local_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace ostrand::shell::gtk {

namespace {

// read_all refuses any message longer than 1 MiB.
constexpr std::size_t kMaxMessage = 1 << 20;
// Serves both as each socket's send and receive time-out and as claim's total wait for a running
// instance.
constexpr auto kPeerTimeout = std::chrono::seconds(5);

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const std::filesystem::path& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = file.native();
  // sun_path is a fixed array and must also hold the trailing NUL, so a path of exactly its size
  // is refused.
  if (s.size() >= sizeof addr.sun_path) return failure("socket path too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED reports the peer's credentials; a failed query counts as a different user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeouts(int fd) {
  timeval tv{};
  // Whole seconds only: 5 s gives tv_sec 5 and tv_usec 0.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPeerTimeout).count();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer's end of writing; none on an error, a time-out or too much.
std::optional<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append, so a sender is cut off within one 4096-byte read of passing the
    // cap.
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// The message: the working folder, then each argument, each ended by a NUL byte.
std::string encode(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out = cwd;
  out.push_back('\0');
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

bool decode(std::string_view message, std::vector<std::string>& args, std::string& cwd) {
  // The trailing NUL guarantees each find below succeeds. Example: "/home\0a\0b\0" gives cwd
  // "/home" and args {"a","b"}, and "\0" alone gives an empty cwd and no args.
  if (message.empty() || message.back() != '\0') return false;
  std::vector<std::string> parts;
  while (!message.empty()) {
    std::size_t end = message.find('\0');
    parts.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  cwd = parts.front();
  args.assign(parts.begin() + 1, parts.end());
  return true;
}

void serve(int listener, LocalInstance::Forwarded forwarded) {
  for (;;) {
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Other errors, such as running out of descriptors, back off for 100 ms so the loop does not
      // spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    set_timeouts(peer);
    std::vector<std::string> args;
    std::string cwd;
    // Another user's connection is closed unread and unanswered, so its hand_over never sees "ok".
    auto message = same_user(peer) ? read_all(peer) : std::nullopt;
    if (message && decode(*message, args, cwd)) {
      forwarded(std::move(args), std::move(cwd));
      // Sent only after the callback returns, so the later launch waits on the callback, up to its
      // receive time-out.
      write_all(peer, std::string_view("ok", 2));
    }
    ::close(peer);
  }
}

// Hands the launch to the listener; false when none of our user answered.
bool hand_over(const sockaddr_un& addr, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  set_timeouts(fd);
  // Half-closing ends the listener's read_all; without it both sides would wait until the
  // time-out.
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && same_user(fd) &&
            write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    auto answer = read_all(fd);
    ok = answer && *answer == "ok";
  }
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::filesystem::path> user_runtime_dir(const std::string& name) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  // Example: name "app" and uid 1000 give /tmp/app-1000.
  std::filesystem::path dir = "/tmp/" + name + "-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure(os_error("cannot create " + dir.string()));
  struct stat st {};
  // lstat rather than stat, so a symlink at this path fails the S_ISDIR test instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return failure(os_error("cannot read " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return failure(dir.string() + " is not a private folder of this user");
  return dir;
}

Result<LocalInstance::Role> LocalInstance::claim(const std::filesystem::path& dir, const std::string& name,
                                                 const std::vector<std::string>& args, const std::string& cwd,
                                                 Forwarded forwarded) {
  auto addr = socket_address(dir / (name + ".sock"));
  if (!addr) return failure(addr.error());
  const std::filesystem::path lock_file = dir / (name + ".lock");
  const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
  for (;;) {
    // Never closed while the program runs: the lock ends with the process, also on a crash.
    int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return failure(os_error("cannot open " + lock_file.string()));
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(addr->sun_path);  // left behind by an instance that ended
      int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener < 0) return failure(os_error("cannot make the instance socket"));
      // umask is process-wide: 077 makes the socket file owner-only from its creation, and the old
      // mask is restored at once.
      const mode_t old_mask = ::umask(077);
      const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
      ::umask(old_mask);
      if (!bound || ::listen(listener, 16) != 0) {
        std::string why = os_error("cannot listen on " + std::string(addr->sun_path));
        ::close(listener);
        ::close(lock);
        return failure(why);
      }
      // The detached thread owns the listener and calls forwarded, so the callback must tolerate
      // running off the event-loop thread.
      std::thread(serve, listener, std::move(forwarded)).detach();
      return Role::primary;
    }
    ::close(lock);
    // The lock file is reopened each round, since the holder may end between attempts.
    if (hand_over(*addr, encode(args, cwd))) return Role::handed_over;
    // The holder may be between taking the lock and listening, or just ending.
    if (std::chrono::steady_clock::now() > deadline) return failure("the running instance does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ostrand::shell::gtk
