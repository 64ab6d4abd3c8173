#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrand {

struct HttpRequest {
  std::string method;  // "GET" or "POST"; the caller has already refused others
  std::uint16_t port = 0;
  std::string path;    // sent as given: no dot-segment removal
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // POST only; an empty body when absent
  std::chrono::milliseconds timeout{5000};  // whole call: connect, send, wait, read; zero or less times out at once
  std::size_t max_body = 16 * 1024 * 1024;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
  // False (and `body` empty) when the body could not be read whole: broken, timed out, over the
  // limit, or badly framed.
  bool body_complete = true;
};

enum class HttpFailureKind {
  unreachable,  // no socket, refused, reset, closed or nothing received before the answer head
  timed_out,    // the whole-call limit ran out before the answer head
  other,        // any other failure, described by the client
};

struct HttpFailure {
  HttpFailureKind kind;
  std::string message;
};

// Call once, before any thread starts.
void http_global_init();

// One request to http://127.0.0.1:<port><path> on a fresh connection, never through a proxy.
// A header name or value holding a control character (a value may hold a tab), or a path that is
// not "/..." free of spaces and control characters, is refused before anything is sent.
std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>> http_call(const HttpRequest& request);

}  // namespace ostrand
