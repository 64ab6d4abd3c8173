#pragma once
// Shared pieces of the fuzz targets: a finding is an abort with a message (libFuzzer then keeps
// the input), a scratch folder per process, and a one-answer loopback HTTP server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fuzz {

// An oracle's verdict: a message on stderr, then abort, so the input is kept as a crash file.
[[noreturn]] inline void finding(std::string_view what) {
  std::fprintf(stderr, "\n==FINDING== %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace fuzz

// The message is built only when the check fails, so passing checks cost nothing.
#define FUZZ_CHECK(ok, what)      \
  do {                            \
    if (!(ok)) ::fuzz::finding(what); \
  } while (0)

namespace fuzz {

// A printable form of bytes for findings: C escapes for everything outside printable ASCII.
inline std::string shown(std::string_view bytes, std::size_t max = 400) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  if (bytes.size() > max) out += "...";
  return out;
}

// A fresh folder under TMPDIR (or /tmp) for this process; removed at exit.
inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrand-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) finding("cannot make a scratch folder");
    std::filesystem::path p(pattern);
    static const std::filesystem::path removed = p;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return p;
  }();
  return dir;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) finding("cannot write " + path.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Accepts connections on 127.0.0.1 one at a time: reads the request (head and Content-Length
// body), writes the answer bytes set beforehand, shuts its side down, then waits for the
// client to close, so the client always sees an end and never a reset before it has read.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      finding("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  void set_answer(std::string bytes) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(bytes);
    requests_.clear();
  }

  // Waits until `expected` connections (or, without it, every accepted one) are done, and
  // gives the request bodies received since set_answer.
  std::vector<std::string> finish(std::optional<std::size_t> expected = std::nullopt) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return expected ? completed_ >= base_ + *expected : completed_ == accepted_; });
    base_ = completed_;
    return std::move(requests_);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      const std::string body = read_request(fd);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(body);
        answer = answer_;
      }
      for (std::string_view left = answer; !left.empty();) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(fd);
      std::lock_guard lock(mutex_);
      ++completed_;
      done_.notify_all();
    }
  }

  static std::string read_request(int fd) {
    std::string raw;
    char buf[16384];
    std::size_t head_end = std::string::npos, length = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          std::string lower;
          for (char c : raw.substr(0, head_end)) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        }
      }
      if (head_end != std::string::npos && raw.size() >= head_end + length) return raw.substr(head_end, length);
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return head_end == std::string::npos ? std::string() : raw.substr(head_end);
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  std::string answer_;
  std::vector<std::string> requests_;
  std::size_t accepted_ = 0, completed_ = 0, base_ = 0;
};

// Bytes with no raw control character that JSON text can never hold (any below U+0020 except
// tab, line feed and carriage return): a precondition of accepting them as JSON.
inline bool has_non_json_control(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

}  // namespace fuzz
