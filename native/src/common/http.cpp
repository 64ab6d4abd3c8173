#include "common/http.h"

#include <curl/curl.h>

#include "common/text.h"

namespace ostrand {
namespace {

struct Transfer {
  std::size_t max_body = 0;
  bool head_done = false;
  long status = 0;
  std::string body;
  bool over_limit = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": remember the status of the latest head; 1xx heads are interim.
    const auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
    t->status = code;
  } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->head_done = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->over_limit = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

void http_global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>> http_call(const HttpRequest& r) {
  using Out = std::pair<std::optional<HttpAnswer>, std::optional<HttpFailure>>;
  const auto fail = [](HttpFailureKind k, std::string m) { return Out{std::nullopt, HttpFailure{k, std::move(m)}}; };

  for (const auto& [name, value] : r.headers) {
    if (has_control_char(name) || has_control_char(value) || name.find(':') != std::string::npos)
      return fail(HttpFailureKind::other, "invalid value for header " + name);
  }
  if (r.path.empty() || r.path[0] != '/' || has_control_char(r.path) || r.path.find(' ') != std::string::npos)
    return fail(HttpFailureKind::other, "bad path " + r.path);

  EasyHandle e;
  if (!e.h) return fail(HttpFailureKind::other, "could not create an HTTP client");
  Transfer t;
  t.max_body = r.max_body;
  const std::string url = "http://127.0.0.1:" + std::to_string(r.port) + r.path;

  curl_easy_setopt(e.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e.h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e.h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  // Whatever the environment says about .netrc or cookies, this call carries only what we give it.
  curl_easy_setopt(e.h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));

  e.headers = curl_slist_append(e.headers, "Expect:");
  for (const auto& [name, value] : r.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  if (r.method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    const std::string& body = r.body ? *r.body : std::string();
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e.h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

  const CURLcode rc = curl_easy_perform(e.h);
  if (t.head_done) {
    HttpAnswer a{t.status, std::move(t.body), rc == CURLE_OK && !t.over_limit};
    if (!a.body_complete) a.body.clear();
    return Out{std::move(a), std::nullopt};
  }
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return fail(HttpFailureKind::unreachable, curl_easy_strerror(rc));
    case CURLE_OPERATION_TIMEDOUT:
      return fail(HttpFailureKind::timed_out, curl_easy_strerror(rc));
    case CURLE_OK:
      return fail(HttpFailureKind::unreachable, "no answer head");
    default:
      return fail(HttpFailureKind::other, curl_easy_strerror(rc));
  }
}

}  // namespace ostrand
