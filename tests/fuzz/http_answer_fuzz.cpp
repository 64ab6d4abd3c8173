// The HTTP client's answer parser over a real loopback connection: a server thread writes the
// answer and closes. The first byte picks the form: the bytes as they are, or a well-framed
// answer (Content-Length or chunked) built around them, whose status and body must come back
// exactly.

#include <cstdint>

#include "common/http.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxBody = 1024;

fuzz::LoopbackServer& server() {
  static auto* s = new fuzz::LoopbackServer();
  return *s;
}

struct Expected {
  long status;
  std::string body;
};

long status_from(std::string_view& rest) {
  long status = 200;
  if (rest.size() >= 2) {
    status = 200 + (static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1])) % 400;
    rest.remove_prefix(2);
  }
  return status;
}

std::string hex(std::size_t n, bool upper) {
  static constexpr char lo[] = "0123456789abcdef", up[] = "0123456789ABCDEF";
  std::string s;
  do s.insert(s.begin(), (upper ? up : lo)[n % 16]);
  while (n /= 16);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int form = data[0] % 3;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string answer;
  std::optional<Expected> expected;
  if (form == 0) {
    answer = rest;
  } else if (form == 1) {
    const long status = status_from(rest);
    answer = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\nContent-Length: " + std::to_string(rest.size()) +
             "\r\nConnection: close\r\n\r\n" + std::string(rest);
    expected = Expected{status, std::string(rest)};
  } else {
    // Each chunk: one byte gives its size (1..64), its case and whether it carries an extension.
    const long status = status_from(rest);
    answer = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string body;
    while (!rest.empty()) {
      const auto b = static_cast<unsigned char>(rest[0]);
      rest.remove_prefix(1);
      const std::string_view piece = rest.substr(0, (b & 0x3F) + 1);
      rest.remove_prefix(piece.size());
      if (piece.empty()) break;
      answer += hex(piece.size(), b & 0x40) + ((b & 0x80) ? ";ext=1" : "") + "\r\n" + std::string(piece) + "\r\n";
      body += piece;
    }
    answer += "0\r\n\r\n";
    expected = Expected{status, body};
  }

  ostrand::HttpRequest request;
  request.method = "GET";
  request.port = server().port();
  request.path = "/fuzz";
  request.timeout = std::chrono::milliseconds(5000);
  request.max_body = kMaxBody;
  const auto call = [&] {
    server().set_answer(answer);
    auto outcome = ostrand::http_call(request);
    server().finish(1);
    return outcome;
  };
  auto outcome = call();
  // A loaded machine can stall one exchange past the deadline; a real hang repeats.
  if (outcome.second && outcome.second->kind == ostrand::HttpFailureKind::timed_out) outcome = call();
  const auto& [got, failed] = outcome;

  const std::string where = fuzz::shown(answer);
  FUZZ_CHECK(got.has_value() != failed.has_value(), "neither or both an answer and a failure");
  if (failed) {
    // The server has always closed by now: waiting out the deadline is a hang.
    FUZZ_CHECK(failed->kind != ostrand::HttpFailureKind::timed_out, "timed out on a closed connection: " + where);
    FUZZ_CHECK(!expected, "well-framed answer failed (" + failed->message + "): " + where);
    return 0;
  }
  FUZZ_CHECK(got->status >= 200 && got->status <= 999, "status " + std::to_string(got->status) + " from " + where);
  FUZZ_CHECK(got->body_complete || got->body.empty(), "incomplete body handed out");
  FUZZ_CHECK(got->body.size() <= kMaxBody, "body over the limit handed out");
  if (got->status == 204 || got->status == 304) FUZZ_CHECK(got->body.empty(), "body with status 204/304");

  if (expected) {
    FUZZ_CHECK(got->status == expected->status, "status " + std::to_string(got->status) + " from " + where);
    if (expected->status == 204 || expected->status == 304) return 0;
    if (expected->body.size() > kMaxBody) {
      FUZZ_CHECK(!got->body_complete, "body over the limit read as complete: " + where);
    } else {
      FUZZ_CHECK(got->body_complete && got->body == expected->body,
                  "body " + fuzz::shown(got->body) + " read from " + where);
    }
  }
  return 0;
}
