/*
 * Tests http_call against loopback servers. The scripted agent from the fixtures serves ordinary
 * replies, delays and trickles, and records each request; RawServer sends exact bytes the agent
 * cannot produce. Each table-driven test builds a request with request_to, makes one call per
 * case, and passes the pair of optional answer and optional failure to check, which requires
 * exactly one of the two to be set. Other tests cover a deadline spanning the whole call, a
 * request head written byte for byte, headers and paths refused before anything is sent, and
 * running out of descriptors.
 */
#include "common/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixtures/loopback_agent.h"

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using testkit::LoopbackAgent;
using testkit::Reply;

// The bearer header comes first, so the expected head in RequestHeadIsExactlyWhatWasAskedFor
// starts with it. The 2 s limit is lowered to 300 ms only in the deadline test.
HttpRequest request_to(std::uint16_t port, std::string method = "GET", std::string path = "/v1/x") {
  HttpRequest r;
  r.method = std::move(method);
  r.port = port;
  r.path = std::move(path);
  r.headers = {{"Authorization", "Bearer test-token"}};
  r.timeout = 2s;
  return r;
}

// One connection on a loopback port: reads the request head, sends `answer` as given, closes.
class RawServer {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, which getsockname then reads back.
  // EXPECT rather than ASSERT: a failed bind or listen is recorded as a test failure, but
  // construction carries on.
  explicit RawServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread owns its own moved copy of the answer. It reads fd_ through `this`, and the
    // destructor keeps fd_ open until the join.
    thread_ = std::thread([this, answer = std::move(answer)] {
      pollfd p{fd_, POLLIN, 0};
      // If no client connects within 3 s the thread returns, so the join in the destructor cannot
      // wait forever.
      if (::poll(&p, 1, 3000) <= 0) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // Reads only up to the blank line that ends the request head. The requests built by
      // request_to here are GETs with no body.
      while (in.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 3000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // send may write only part of the buffer, so the loop resends the rest. MSG_NOSIGNAL stops a
      // client that has already closed from raising SIGPIPE in the test process.
      for (std::string_view left = answer; !left.empty();) {
        const ssize_t n = ::send(c, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      // Drain so unread bytes do not turn the close into a reset.
      pollfd q{c, POLLIN, 0};
      // Each poll waits at most 200 ms, so a client that never closes delays the close by little.
      while (::poll(&q, 1, 200) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // Joins first, because the thread may still be polling the listening socket.
  ~RawServer() {
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  // Listening socket, shared with the server thread.
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// An engaged status expects an answer with that status, body and completeness. For example, {503,
// {}, "down"} expects an answer, while {{}, unreachable} expects a failure of that kind.
struct Expect {
  std::optional<long> status;  // an answer with this status, or a failure of `kind`
  HttpFailureKind kind = HttpFailureKind::other;
  std::string body{};
  bool complete = true;
};

void check(const std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>>& got, const Expect& want) {
  const auto& [answer, fault] = got;
  // Both set or neither set fails here, before any field is read.
  ASSERT_NE(answer.has_value(), fault.has_value());
  if (want.status) {
    // On the wrong side, the message streams the other side's detail. That side exists because of
    // the assertion above.
    ASSERT_TRUE(answer) << fault->message;
    EXPECT_EQ(answer->status, *want.status);
    EXPECT_EQ(answer->body, want.body);
    EXPECT_EQ(answer->body_complete, want.complete);
  } else {
    ASSERT_TRUE(fault) << "status " << answer->status;
    EXPECT_EQ(fault->kind, want.kind) << fault->message;
    EXPECT_FALSE(fault->message.empty());
  }
}

const std::vector<std::pair<std::string, std::string>> kChunked = {{"Transfer-Encoding", "chunked"}};

// max_body defaults to the client's own 16 MiB. It is set to 10 or 9 so that a 10-byte body sits
// exactly at the limit or one byte past it, under each of the three framings.
TEST(HttpClient, OutcomesAgainstTheScriptedAgent) {
  struct Case {
    const char* name;
    Reply reply;
    Expect want;
    std::size_t max_body = 16 * 1024 * 1024;
  };
  // The "length beyond the bytes" case declares 10 bytes but sends 3, so the closed connection
  // leaves the body short. The answer keeps its status, and body_complete is false.
  const Case cases[] = {
      {"ok", {.status = 200, .body = "{\"a\":1}"}, {200, {}, "{\"a\":1}"}},
      {"error status", {.status = 503, .body = "down"}, {503, {}, "down"}},
      {"no content", {.status = 204}, {204, {}, ""}},
      {"empty with length", {.status = 200, .body = ""}, {200, {}, ""}},
      {"length beyond the bytes", {.status = 200, .body = "abc", .content_length = 10}, {200, {}, "", false}},
      {"chunked", {.status = 200, .body = "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nX-T: 1\r\n\r\n", .headers = kChunked},
       {200, {}, "hello world"}},
      {"chunked, upper-case hex", {.status = 200, .body = "A\r\n0123456789\r\n0\r\n\r\n", .headers = kChunked},
       {200, {}, "0123456789"}},
      {"chunked, bad size", {.status = 200, .body = "zz\r\nhello\r\n0\r\n\r\n", .headers = kChunked}, {200, {}, "", false}},
      {"chunked, data longer than its size", {.status = 200, .body = "2\r\nhello\r\n0\r\n\r\n", .headers = kChunked},
       {200, {}, "", false}},
      {"chunked, no last chunk", {.status = 200, .body = "5\r\nhello\r\n", .headers = kChunked}, {200, {}, "", false}},
      {"read until close", {.status = 200, .body = "to the end", .headers = {{"Transfer-Encoding", "identity"}}},
       {200, {}, "to the end"}},
      {"closed without answer", {.close_without_answer = true}, {{}, HttpFailureKind::unreachable}},
      {"reset without answer", {.reset_without_answer = true}, {{}, HttpFailureKind::unreachable}},
      {"body at the limit", {.status = 200, .body = "0123456789"}, {200, {}, "0123456789"}, 10},
      {"body over the limit", {.status = 200, .body = "0123456789"}, {200, {}, "", false}, 9},
      {"chunked at the limit", {.status = 200, .body = "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", .headers = kChunked},
       {200, {}, "0123456789"}, 10},
      {"chunked over the limit", {.status = 200, .body = "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n", .headers = kChunked},
       {200, {}, "", false}, 9},
      {"until close at the limit", {.status = 200, .body = "0123456789", .headers = {{"Transfer-Encoding", "identity"}}},
       {200, {}, "0123456789"}, 10},
      {"until close over the limit", {.status = 200, .body = "0123456789", .headers = {{"Transfer-Encoding", "identity"}}},
       {200, {}, "", false}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent per case keeps routes and recorded requests from carrying over between cases.
    LoopbackAgent agent;
    agent.on("GET", "/v1/x", c.reply);
    auto r = request_to(agent.port());
    r.max_body = c.max_body;
    check(http_call(r), c.want);
  }
}

TEST(HttpClient, NothingListeningIsUnreachable) {
  // free_port gives a port with nothing listening, so the connect is refused.
  check(http_call(request_to(LoopbackAgent::free_port())), {{}, HttpFailureKind::unreachable});
}

// Out of descriptors, no socket can be made: the agent cannot be reached, like any other failure
// to get to it. Tried in a child, whose descriptor limit is lowered to what it already uses.
TEST(HttpClient, NoSocketForLackOfDescriptorsIsUnreachable) {
#ifdef __SANITIZE_ADDRESS__
  // The skip applies only in sanitizer builds; the test still counts as run elsewhere.
  GTEST_SKIP() << "a child forked from this threaded process can hang in the sanitizer's allocator";
#endif
  LoopbackAgent agent;
  agent.on("GET", "/v1/x", Reply{.status = 200, .body = "{}"});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // dup(0) returns the lowest unused descriptor number. Closing it and setting the limit to that
    // number keeps every open descriptor usable but blocks any new one. For example, with lowest
    // free 7 and limit 7, the socket would need number 7 or higher, which the limit forbids.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(10);
    const auto [answer, fault] = http_call(request_to(agent.port()));
    if (answer) ::_exit(11);
    ::_exit(fault->kind == HttpFailureKind::unreachable ? 0 : 12);
  }
  int status = 0;
  // Waits for that child only, then requires a normal exit rather than death by a signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: answered, 12: a failure other than unreachable";
}

TEST(HttpClient, RawAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Expect want;
  };
  // Interim 1xx heads before the final one are skipped. A 304 ignores its Content-Length, and
  // chunked framing wins over a length. Conflicting or unreadable lengths keep the status but drop
  // the body. A connection that ends before a final head counts as unreachable. A head that
  // arrives but cannot be read is other.
  const Case cases[] = {
      {"interim heads are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       {201, {}, "ok"}},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", {200, {}, "ok"}},
      {"no reason phrase", "HTTP/1.0 404\r\nContent-Length: 0\r\n\r\n", {404, {}, ""}},
      {"not modified carries no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", {304, {}, ""}},
      {"chunked wins over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       {200, {}, "ok"}},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", {200, {}, "", false}},
      {"unreadable length", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\nok", {200, {}, "", false}},
      {"only an interim head", "HTTP/1.1 100 Continue\r\n\r\n", {{}, HttpFailureKind::unreachable}},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-Le", {{}, HttpFailureKind::unreachable}},
      {"not a status line", "hello there\r\n\r\n", {{}, HttpFailureKind::other}},
      {"status not a number", "HTTP/1.1 2xx OK\r\n\r\n", {{}, HttpFailureKind::other}},
      {"other protocol version", "HTTP/2 200\r\n\r\n", {{}, HttpFailureKind::other}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per case, since each RawServer accepts a single connection.
    RawServer server(c.answer);
    check(http_call(request_to(server.port())), c.want);
  }
}

TEST(HttpClient, TheDeadlineCoversTheWholeCall) {
  struct Case {
    const char* name;
    Reply reply;
    bool silent;
    Expect want;
  };
  // Every reply would take about 3 s or more; the trickled 200 bytes at 20 ms apiece take about 4
  // s. A call that runs out before the head is timed_out. Once the head is in, the answer stands
  // with an empty, incomplete body.
  const Case cases[] = {
      {"silent agent", {}, true, {{}, HttpFailureKind::timed_out}},
      {"late head", {.status = 200, .body = "x", .delay_before_head = 3s}, false, {{}, HttpFailureKind::timed_out}},
      {"stall after the head", {.status = 200, .body = "x", .stall_after_head = 3s}, false, {200, {}, "", false}},
      {"trickling body", {.status = 200, .body = std::string(200, 'x'), .trickle_interval = 20ms}, false, {200, {}, "", false}},
      {"trickling chunked body",
       {.status = 200, .body = "c8\r\n" + std::string(200, 'x') + "\r\n0\r\n\r\n", .headers = kChunked, .trickle_interval = 20ms},
       false,
       {200, {}, "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAgent agent;
    agent.set_silent(c.silent);
    agent.on("GET", "/v1/x", c.reply);
    auto r = request_to(agent.port());
    // Each case must end between 290 ms and 2 s, which shows the 300 ms limit cut the call short.
    r.timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    check(http_call(r), c.want);
    const auto took = std::chrono::steady_clock::now() - start;
    // Cut at the deadline, well before the server would have finished.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 2s);
  }
}

TEST(HttpClient, RequestHeadIsExactlyWhatWasAskedFor) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::string extra_head;  // what follows the given headers
  };
  // The path with ".." and "%2F" must arrive unchanged. Only POST gains a Content-Length, which is
  // 0 when the body is absent or empty. Connection: close always comes last.
  const Case cases[] = {
      {"GET", "GET", "/v1/a/../b/./c?x=%2F&y", std::nullopt, "Connection: close\r\n\r\n"},
      {"POST with a body", "POST", "/hook", std::string("{\"e\":1}"), "Content-Length: 7\r\nConnection: close\r\n\r\n"},
      {"POST without a body", "POST", "/hook", std::nullopt, "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"POST with an empty body", "POST", "/hook", std::string(), "Content-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackAgent agent;
    agent.on(c.method, c.path, Reply{.status = 200, .body = "{}"});
    auto r = request_to(agent.port(), c.method, c.path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("X-Tabbed", "a\tb");
    r.body = c.body;
    check(http_call(r), {200, {}, "{}"});
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Host carries the port, and the caller's headers follow in the order they were added, tab
    // kept as is.
    EXPECT_EQ(requests[0].raw_head, c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent.port()) +
                                        "\r\nAuthorization: Bearer test-token\r\nContent-Type: application/json\r\n"
                                        "X-Tabbed: a\tb\r\n" +
                                        c.extra_head);
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
  }
}

TEST(HttpClient, UnsafeHeadersAndPathsAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::string header_name;
    std::string header_value;
    std::string path;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"CR LF in a value", "X-A", "v\r\nX-Injected: 1", "/v1/x"},
      {"LF in a value", "X-A", "v\nX-Injected: 1", "/v1/x"},
      {"NUL in a value", "X-A", "v\0w"s, "/v1/x"},
      {"other control character in a value", "X-A", "v\x01w", "/v1/x"},
      {"DEL in a value", "X-A", "v\x7fw", "/v1/x"},
      {"CR in a name", "X-A\r\nX-B", "v", "/v1/x"},
      {"tab in a name", "X-A\tB", "v", "/v1/x"},
      {"colon in a name", "X-A: b", "v", "/v1/x"},
      {"empty name", "", "v", "/v1/x"},
      {"empty path", "X-A", "v", ""},
      {"relative path", "X-A", "v", "v1/x"},
      {"absolute address as path", "X-A", "v", "http://127.0.0.1/"},
      {"space in path", "X-A", "v", "/v1/x HTTP/1.0"},
      {"line feed in path", "X-A", "v", "/v1/x\nX-B: 1"},
      {"tab in path", "X-A", "v", "/v1\tx"},
  };
  // A single agent serves every case. The count of one recorded request at the end shows that no
  // refused call reached it.
  LoopbackAgent agent;
  agent.on("GET", "/v1/x", Reply{.status = 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request_to(agent.port(), "GET", c.path);
    r.headers.emplace_back(c.header_name, c.header_value);
    // Each case has exactly one fault: in the added header or in the path.
    check(http_call(r), {{}, HttpFailureKind::other});
  }
  // A tab inside a value is allowed, and the agent saw only that request.
  auto r = request_to(agent.port());
  r.headers.emplace_back("X-A", "a\tb");
  // The tabbed value goes through and returns 200 with the empty body.
  check(http_call(r), {200, {}, ""});
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-A"), "a\tb");
}

}  // namespace
}  // namespace ostrand
