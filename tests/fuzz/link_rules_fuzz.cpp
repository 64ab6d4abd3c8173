// The page's open_url with a recording opener, against the link rules restated here. The agent's
// files name an API origin and a device id, and one streamed run has printed a sign-in link, so
// every rule can admit something.

#include <cstdint>
#include <cstdlib>

#include "common/url.h"
#include "fuzz_support.h"
#include "shell/shell.h"
#include "tray/cli_commands.h"
#include "tray/link_commands.h"

namespace {

using namespace ostrand;

// LLVMFuzzerInitialize registers this link, so it is admitted only as this exact text.
constexpr char kSignInLink[] = "https://ostrand.example/login?code=fuzz";
constexpr char kApiOrigin[] = "https://api.ostrand.example:8443";
constexpr char kDeviceId[] = "Dev42";

// Opens nothing; remembers what it was handed.
class OpenerApp : public shell::App {
 public:
  // Every text handed to open_url, in order; an allowed link must leave exactly one entry here.
  std::vector<std::string> opened;

  // All other shell members do nothing, return null or a failure, or report no folder at once, so
  // open_url is the only observable effect.
  void post(std::function<void()>) override {}
  void exit(int) override {}
  std::shared_ptr<shell::Window> window(const std::string&) override { return nullptr; }
  Result<std::shared_ptr<shell::Window>> create_window(const shell::WindowSpec&) override { return failure("none"); }
  Result<std::shared_ptr<shell::TrayIcon>> create_tray_icon(const shell::TrayIconSpec&) override {
    return failure("none");
  }
  std::shared_ptr<shell::TrayIcon> tray_icon(const std::string&) override { return nullptr; }
  void emit(const std::string&, const Json&) override {}
  void notify(const std::string&, const std::string&, NotifyDone) override {}
  Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void pick_folder(std::optional<std::filesystem::path>, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(std::nullopt);
  }
  Result<void> autostart_enable() override { return {}; }
  Result<void> autostart_disable() override { return {}; }
  Result<bool> autostart_is_enabled() override { return false; }
  std::optional<std::filesystem::path> config_dir() override { return std::nullopt; }
};

// Bytes from 0x80 upward pass, so non-ASCII text is judged by the later rules.
bool has_c0_or_del(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Admits an https host made of digits, a dash, the device id, a dot, and at least two more labels.
// "8080-dev42.tunnel.example" passes; "8080-dev42.example" and "-dev42.a.b" do not.
bool tunnel(const Url& u) {
  if (!u.host || u.scheme != "https") return false;
  const std::string_view host = *u.host;
  const auto dash = host.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : host.substr(0, dash))
    if (c < '0' || c > '9') return false;
  const std::string_view rest = host.substr(dash + 1);
  const std::string_view id = "dev42";  // the device id in ASCII lower case
  return rest.starts_with(id) && rest.size() > id.size() && rest[id.size()] == '.' &&
         rest.substr(id.size() + 1).find('.') != std::string_view::npos;
}

// Order of the rules: control characters, the printed sign-in link, the fixed outside pages by
// exact text, then parsed http or https links.
bool reference(const std::string& text) {
  // A control character never reaches the opener: the C string it gets would end at a NUL.
  if (has_c0_or_del(text)) return false;
  if (text == kSignInLink) return true;
  for (const auto& page : tray::OUTSIDE_PAGES)
    if (page.url == text) return true;
  const auto u = parse_url(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  // The origin comparison ignores the "/v1/" path written in agent.json but includes the port
  // 8443, so the same host on another port is refused.
  return u->origin() == kApiOrigin || tunnel(*u);
}

}  // namespace

// Runs once before any input. It points HOME at a scratch folder whose agent.json names the API
// origin and device id, then adds a line of printed text so its sign-in link becomes allowed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto home = fuzz::scratch_dir() / "home";
  std::filesystem::create_directories(home / ".ostrand");
  fuzz::write_text(home / ".ostrand" / "agent.json",
                   std::string("{\"apiUrl\":\"") + kApiOrigin + "/v1/\",\"deviceId\":\"" + kDeviceId + "\"}");
  ::setenv("HOME", home.c_str(), 1);
  tray::add_allowed_links(std::string("Open ") + kSignInLink + " to sign in");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is used whole as the link, NUL bytes included.
  const std::string url(reinterpret_cast<const char*>(data), size);
  OpenerApp app;
  const auto answer = tray::open_url(app, url);
  const std::string where = fuzz::shown(url);

  if (has_c0_or_del(url))
    FUZZ_CHECK(!answer && answer.error() == tray::kLinkRefused && app.opened.empty(),
                "a link holding a control character was not refused: " + where);
  FUZZ_CHECK(answer.has_value() == !app.opened.empty(), "answer and opening disagree: " + where);
  if (answer) {
    FUZZ_CHECK(answer->is_null(), "open_url answered something other than null");
    FUZZ_CHECK(app.opened.size() == 1 && app.opened[0] == url, "the opener got another text than " + where);
  } else {
    FUZZ_CHECK(answer.error() == tray::kLinkRefused, "refusal text: " + answer.error());
  }
  // The main oracle. The earlier checks tie the answer, the refusal text and the opener's record
  // together; this one ties the verdict to the restated rules.
  FUZZ_CHECK(answer.has_value() == reference(url),
              std::string(answer ? "opened " : "refused ") + where + " against the rules");
  if (!has_c0_or_del(url))
    FUZZ_CHECK(tray::link_allowed(url) == answer.has_value(), "link_allowed and open_url disagree: " + where);
  return 0;
}
