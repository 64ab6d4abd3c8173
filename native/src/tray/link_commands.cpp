#include "tray/link_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "common/text.h"
#include "common/url.h"
#include "tray/cli_commands.h"
#include "tray/local_api.h"
#include "tray/runtime_setup.h"
#include "tray/settings.h"

namespace ostrand::tray {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// digits "-" device-id "." a domain of at least two labels, over https.
bool tunnel_link(const Url& url) {
  const auto device = read_device_id();
  if (!url.host || !device) return false;
  const std::string& host = *url.host;
  const auto dash = host.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  for (std::size_t i = 0; i < dash; ++i)
    if (!is_ascii_digit(host[i])) return false;
  if (url.scheme != "https") return false;
  const std::string_view rest = std::string_view(host).substr(dash + 1);
  const std::string id = ascii_lower(*device);
  if (!rest.starts_with(id) || rest.size() <= id.size() || rest[id.size()] != '.') return false;
  return rest.substr(id.size() + 1).find('.') != std::string_view::npos;
}

Result<Json> open_text(shell::App& app, const std::string& url) {
  if (auto opened = app.open_url(url); !opened) return failure(opened.error());
  return Json(nullptr);
}

}  // namespace

bool link_allowed(std::string_view text) {
  // The opener takes a C string, which ends at a NUL: the rules would judge one link and the
  // browser get another. No link we open holds a control character, listed ones included.
  if (has_control_char(text)) return false;
  if (is_allowed_link(text)) return true;
  for (const auto& page : OUTSIDE_PAGES)
    if (page.url == text) return true;
  const auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  if (const auto api = read_api_url()) {
    // An opaque origin serialises as "null" and equals nothing, not even another opaque one.
    const std::string api_origin = api->origin();
    if (api_origin != "null" && api_origin == url->origin()) return true;
  }
  return tunnel_link(*url);
}

Result<Json> open_url(shell::App& app, const std::string& url) {
  if (!link_allowed(url)) return failure(kLinkRefused);
  return open_text(app, url);
}

std::string web_editor_url() {
  std::string origin = SERVICE_ORIGIN;
  if (const auto api = read_api_url()) {
    // An opaque origin would give "null/dashboard", which the opener takes for a relative path.
    if (auto o = api->origin(); o != "null") origin = std::move(o);
  }
  return origin + kDashboardPath;
}

Result<Json> open_web_editor(shell::App& app) { return open_text(app, web_editor_url()); }

std::string read_log_tail(int fd, std::optional<std::uint64_t> length) {
  std::string bytes;
  bool cut = false;
  char buf[65536];
  if (length) {
    const std::uint64_t from = *length >= kLogTail ? *length - kLogTail : 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return "";
    cut = *length > kLogTail;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "";
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  } else {
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "";
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > kLogTail) bytes.erase(0, bytes.size() - kLogTail);
    }
    cut = total > kLogTail;
  }
  std::string text = decode_utf8_lossy(bytes);
  if (cut) {
    if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

std::string read_log_file() {
  const auto path = data_dir() / "daemon.log";
  // Non-blocking, so a fifo in the log's place cannot hold up the event loop.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  std::optional<std::uint64_t> length;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // A device or a fifo in the log's place could deliver bytes for ever.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return "";
    }
    length = static_cast<std::uint64_t>(st.st_size);
  }
  std::string text = read_log_tail(fd, length);
  ::close(fd);
  return text;
}

Json app_mode_get(shell::App& app) {
  const auto mode = app_mode(app);
  return mode ? Json(std::string(app_mode_text(*mode))) : Json(nullptr);
}

Result<Json> pick_folder(shell::App& app, const std::optional<std::string>& start) {
  std::optional<std::filesystem::path> from;
  // A path holding a NUL names no folder; a C string would name the one before the NUL.
  if (start && !start->empty() && start->find('\0') == std::string::npos) {
    std::error_code ec;
    if (std::filesystem::is_directory(*start, ec)) from = std::filesystem::path(*start);
  }
  auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = chosen->get_future();
  app.pick_folder(from, [chosen](std::optional<std::filesystem::path> folder) { chosen->set_value(std::move(folder)); });
  const auto folder = answer.get();
  if (!folder) return Json(nullptr);
  return Json(decode_utf8_lossy(folder->string()));
}

}  // namespace ostrand::tray
