#include "common/http.h"

// A small HTTP/1.1 client for the agent's loopback interface. It only ever speaks plain HTTP to
// 127.0.0.1 on a fresh connection, so it needs no TLS, proxy, cookie or redirect machinery; the
// hook starts once per event, and a general-purpose library costs it more in start-up and
// memory than the whole exchange does.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ostrand {
namespace {

using Clock = std::chrono::steady_clock;

// ---- the socket seam: everything the client needs from the operating system ----
//
// Results are folded into a few outcomes so the protocol code above stays the same on every
// system. Winsock differs in the handle type, ioctlsocket/WSAPoll/closesocket, WSAGetLastError,
// and having no MSG_NOSIGNAL (it raises no signal).

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

enum class Io { done, would_block, closed, failed };

struct IoResult {
  Io status;
  std::size_t bytes = 0;
  int error = 0;
};

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
#ifdef _WIN32
    if (fd_ != kNoSocket) ::closesocket(fd_);
#else
    if (fd_ != kNoSocket) ::close(fd_);
#endif
  }

  // A non-blocking TCP socket; false with `error` set when the system gives none.
  bool open(int& error) {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ == kNoSocket) return error = errno, false;
#elif defined(_WIN32)
    fd_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd_ == kNoSocket) return error = ::WSAGetLastError(), false;
    u_long on = 1;
    if (::ioctlsocket(fd_, FIONBIO, &on) != 0) return error = ::WSAGetLastError(), false;
#else
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ == kNoSocket) return error = errno, false;
    if (::fcntl(fd_, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
      return error = errno, false;
#endif
    // The request goes out in one write; there is nothing to gain by holding back a tail.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return true;
  }

  // Starts connecting to 127.0.0.1:port: done, would_block (in progress) or failed.
  IoResult start_connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return {Io::done};
    const int e = last_error();
#ifdef _WIN32
    if (e == WSAEWOULDBLOCK) return {Io::would_block};
#else
    if (e == EINPROGRESS || e == EINTR) return {Io::would_block};
#endif
    return {Io::failed, 0, e};
  }

  // After the socket turned writable: how the connection attempt ended.
  IoResult finish_connect() {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) e = last_error();
    return e == 0 ? IoResult{Io::done} : IoResult{Io::failed, 0, e};
  }

  // `more`: further data follows at once, so a short piece need not go out in a packet of its own.
  IoResult send_some(std::string_view data, bool more) {
#ifdef _WIN32
    (void)more;
    const int n = ::send(fd_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
#else
#ifdef MSG_MORE
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
#else
    (void)more;
    const int flags = MSG_NOSIGNAL;
#endif
    const ssize_t n = ::send(fd_, data.data(), data.size(), flags);
#endif
    if (n >= 0) return {Io::done, static_cast<std::size_t>(n)};
    return blocked_or_failed();
  }

  IoResult recv_some(char* buffer, std::size_t size) {
#ifdef _WIN32
    const int n = ::recv(fd_, buffer, static_cast<int>(size), 0);
#else
    const ssize_t n = ::recv(fd_, buffer, size, 0);
#endif
    if (n > 0) return {Io::done, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::closed};
    return blocked_or_failed();
  }

  // Waits until the socket is writable (or readable) or `ms` have passed; false on time-out.
  // Errors and hang-ups count as ready: the next call on the socket reports them.
  bool wait(bool for_write, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{fd_, static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
    const int n = ::WSAPoll(&p, 1, ms);
#else
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
#endif
    return n != 0;
  }

 private:
  static int last_error() {
#ifdef _WIN32
    return ::WSAGetLastError();
#else
    return errno;
#endif
  }

  static IoResult blocked_or_failed() {
    const int e = last_error();
#ifdef _WIN32
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) return {Io::would_block};
#else
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return {Io::would_block};
#endif
    return {Io::failed, 0, e};
  }

  Socket fd_ = kNoSocket;
};

std::string error_text(int error) {
#ifdef _WIN32
  return "socket error " + std::to_string(error);
#else
  return std::strerror(error);
#endif
}

// ---- the answer: head, then body by its framing ----

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 4096;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One line from `buf` at `pos` (LF-terminated, a CR before it dropped); nullopt when incomplete.
std::optional<std::string_view> take_line(const std::string& buf, std::size_t& pos) {
  const auto lf = buf.find('\n', pos);
  if (lf == std::string::npos) return std::nullopt;
  std::string_view line(buf.data() + pos, lf - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = lf + 1;
  return line;
}

enum class Framing { length, chunked, until_close };

struct Head {
  long status = 0;
  Framing framing = Framing::until_close;
  std::size_t length = 0;
  bool bad_framing = false;  // an unreadable Content-Length: the body cannot be trusted
};

// "HTTP/1.1 200 OK" -> 200; 0 when the line is no HTTP/1.x status line.
long parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[7] < '0' || line[7] > '9' || line[8] != ' ') return 0;
  long code = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > 12 && line[12] != ' ') return 0;
  return code >= 100 ? code : 0;
}

void read_header(Head& h, std::string_view line, bool& have_length) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "Transfer-Encoding")) {
    // Only the last coding decides the framing; anything else is read until the close.
    auto last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
    h.framing = iequals(trim(last), "chunked") ? Framing::chunked : Framing::until_close;
    h.bad_framing = false;
  } else if (iequals(name, "Content-Length") && h.framing != Framing::chunked) {
    std::size_t n = 0;
    bool ok = !value.empty() && value.size() <= 18;
    for (char c : value) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!ok || (have_length && n != h.length)) {
      h.bad_framing = true;
    } else {
      h.framing = Framing::length;
      h.length = n;
    }
    have_length = true;
  }
}

// Chunked body decoding over the bytes received so far.
class Dechunker {
 public:
  enum class Step { more, done, bad };

  Step feed(std::string& raw, std::string& body, std::size_t max_body) {
    std::size_t pos = 0;
    Step step = run(raw, pos, body, max_body);
    raw.erase(0, pos);
    return step;
  }

 private:
  enum class State { size_line, data, data_end, trailer };

  Step run(const std::string& raw, std::size_t& pos, std::string& body, std::size_t max_body) {
    for (;;) {
      switch (state_) {
        case State::size_line: {
          const auto line = take_line(raw, pos);
          if (!line) return raw.size() - pos > kMaxChunkLine ? Step::bad : Step::more;
          std::size_t n = 0, digits = 0;
          for (char c : *line) {
            const int d = c >= '0' && c <= '9' ? c - '0' : lower(c) >= 'a' && lower(c) <= 'f' ? lower(c) - 'a' + 10 : -1;
            if (d < 0) break;
            if (++digits > 15) return Step::bad;
            n = n * 16 + static_cast<std::size_t>(d);
          }
          if (digits == 0) return Step::bad;
          const std::string_view rest = trim(line->substr(digits));
          if (!rest.empty() && rest.front() != ';') return Step::bad;
          if (n == 0) {
            state_ = State::trailer;
            break;
          }
          if (n > max_body || body.size() > max_body - n) return Step::bad;
          left_ = n;
          state_ = State::data;
          break;
        }
        case State::data: {
          const std::size_t take = std::min(left_, raw.size() - pos);
          body.append(raw, pos, take);
          pos += take;
          left_ -= take;
          if (left_ > 0) return Step::more;
          state_ = State::data_end;
          break;
        }
        case State::data_end: {
          const auto line = take_line(raw, pos);
          if (!line) return raw.size() - pos > 1 ? Step::bad : Step::more;
          if (!line->empty()) return Step::bad;
          state_ = State::size_line;
          break;
        }
        case State::trailer: {
          const auto line = take_line(raw, pos);
          if (!line) return raw.size() - pos > kMaxHead ? Step::bad : Step::more;
          if (line->empty()) return Step::done;
          break;
        }
      }
    }
  }

  State state_ = State::size_line;
  std::size_t left_ = 0;
};

bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  return true;
}

// Tab is the one control character a field value may hold.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool path_ok(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

}  // namespace

void http_global_init() {
#ifdef _WIN32
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
}

std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>> http_call(const HttpRequest& r) {
  using Out = std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>>;
  const auto fail = [](HttpFailureKind k, std::string m) { return Out{std::nullopt, HttpFailure{k, std::move(m)}}; };
  const auto answer = [](long status, std::string body, bool complete) {
    if (!complete) body.clear();
    return Out{HttpAnswer{status, std::move(body), complete}, std::nullopt};
  };

  if (r.method != "GET" && r.method != "POST") return fail(HttpFailureKind::other, "unsupported method " + r.method);
  for (const auto& [name, value] : r.headers) {
    if (!header_name_ok(name) || !header_value_ok(value))
      return fail(HttpFailureKind::other, "invalid value for header " + name);
  }
  if (!path_ok(r.path)) return fail(HttpFailureKind::other, "bad path " + r.path);

  const bool post = r.method == "POST";
  std::string out = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (post) out += "Content-Length: " + std::to_string(r.body ? r.body->size() : 0) + "\r\n";
  out += "Connection: close\r\n\r\n";
  // The body goes out from where it lies, after the head, rather than copied behind it.
  const std::string_view body_out = post && r.body ? std::string_view(*r.body) : std::string_view();

  const auto deadline = Clock::now() + r.timeout;
  // Milliseconds left, rounded up so a wait never ends just short of the deadline; 0 when past.
  const auto remaining = [&]() -> int {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  const auto wait = [&](Connection& c, bool for_write) {
    for (int ms = remaining(); ms > 0; ms = remaining())
      if (c.wait(for_write, ms)) return true;
    return false;
  };

  Connection c;
  int error = 0;
  // Out of descriptors or buffers, the agent is as unreachable as when it refuses.
  if (!c.open(error)) return fail(HttpFailureKind::unreachable, "could not create a socket: " + error_text(error));

  // ---- connect ----
  IoResult io = c.start_connect(r.port);
  if (io.status == Io::would_block) {
    if (!wait(c, true)) return fail(HttpFailureKind::timed_out, "timed out connecting");
    io = c.finish_connect();
  }
  if (io.status == Io::failed) return fail(HttpFailureKind::unreachable, "could not connect: " + error_text(io.error));

  // ---- send ----
  // A server may answer and close without reading everything (an early error status); a failed
  // send therefore still looks for an answer before giving up.
  bool send_failed = false;
  const std::string_view pieces[] = {out, body_out};
  for (std::size_t piece = 0; piece < 2 && !send_failed; ++piece) {
    for (std::string_view left = pieces[piece]; !left.empty();) {
      io = c.send_some(left, piece == 0 && !body_out.empty());
      if (io.status == Io::done) {
        left.remove_prefix(io.bytes);
      } else if (io.status == Io::would_block) {
        if (!wait(c, true)) return fail(HttpFailureKind::timed_out, "timed out sending the request");
      } else {
        send_failed = true;
        error = io.error;
        break;
      }
    }
  }

  // ---- receive ----
  std::string raw;  // bytes not yet consumed
  std::string body;
  Head head;
  bool have_head = false;
  Dechunker dechunker;
  char buffer[16384];
  for (;;) {
    // Consume what has arrived.
    while (!have_head) {
      std::size_t pos = 0;
      std::size_t end = std::string::npos;
      for (std::size_t p = 0;;) {
        const auto line = take_line(raw, p);
        if (!line) break;
        if (line->empty()) {
          end = p;
          break;
        }
      }
      if (end == std::string::npos) {
        if (raw.size() > kMaxHead) return fail(HttpFailureKind::other, "the answer head is too large");
        break;
      }
      const auto status_line = take_line(raw, pos);
      const long status = parse_status_line(*status_line);
      if (status == 0) return fail(HttpFailureKind::other, "malformed answer status line");
      if (status < 200) {
        raw.erase(0, end);  // an interim head; the final one follows
        continue;
      }
      head.status = status;
      bool have_length = false;
      while (pos < end) {
        const auto line = take_line(raw, pos);
        if (!line || line->empty()) break;
        read_header(head, *line, have_length);
      }
      raw.erase(0, end);
      have_head = true;
      if (head.status == 204 || head.status == 304) return answer(head.status, {}, true);
      if (head.bad_framing) return answer(head.status, {}, false);
      if (head.framing == Framing::length && head.length > r.max_body) return answer(head.status, {}, false);
    }
    if (have_head) {
      if (head.framing == Framing::length) {
        body.append(raw, 0, std::min(raw.size(), head.length - body.size()));
        raw.clear();
        if (body.size() == head.length) return answer(head.status, std::move(body), true);
      } else if (head.framing == Framing::chunked) {
        const auto step = dechunker.feed(raw, body, r.max_body);
        if (step == Dechunker::Step::done) return answer(head.status, std::move(body), true);
        if (step == Dechunker::Step::bad) return answer(head.status, {}, false);
      } else {
        if (raw.size() > r.max_body - body.size()) return answer(head.status, {}, false);
        body += raw;
        raw.clear();
      }
    }

    // Wait for more. A server that never stops sending (endless interim heads or trailers)
    // still meets the deadline.
    const auto timed_out = [&] {
      return have_head ? answer(head.status, {}, false) : fail(HttpFailureKind::timed_out, "timed out waiting for the answer");
    };
    if (remaining() == 0) return timed_out();
    io = c.recv_some(buffer, sizeof buffer);
    if (io.status == Io::done) {
      raw.append(buffer, io.bytes);
      continue;
    }
    if (io.status == Io::would_block) {
      if (wait(c, false)) continue;
      return timed_out();
    }
    if (io.status == Io::closed && have_head) {
      return answer(head.status, std::move(body), head.framing == Framing::until_close);
    }
    if (have_head) return answer(head.status, {}, false);
    if (io.status == Io::closed) return fail(HttpFailureKind::unreachable, send_failed ? "connection lost while sending: " + error_text(error) : "closed before an answer");
    return fail(HttpFailureKind::unreachable, "connection lost: " + error_text(io.error));
  }
}

}  // namespace ostrand
