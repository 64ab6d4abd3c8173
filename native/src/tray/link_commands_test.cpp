/*
 * Tests the page's link, log, folder and mode commands against a temporary home and a
 * CommandFakeApp, which records each URL opened and each folder-dialog start instead of touching
 * the desktop. agent.json is written per test through LinkFixture to drive the service-origin and
 * tunnel rules. The last test scans the page's JavaScript sources and requires their key and
 * install links to equal OUTSIDE_PAGES.
 */
#include "tray/link_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixtures/temp_home.h"
#include "tray/cli_commands.h"
#include "tray/cli_fake_app.h"
#include "tray/cli_test_util.h"
#include "tray/runtime_setup.h"

namespace ostrand::tray {
namespace {

using test::CommandFakeApp;
using testkit::TempHome;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Each TEST_F gets a fresh TempHome, so agent.json and daemon.log written by one test never reach
// another.
struct LinkFixture : ::testing::Test {
  TempHome home;
  CommandFakeApp app;
  // Writes the agent file that read_device_id and read_api_url read, which feed the origin and
  // tunnel rules and web_editor_url.
  void agent_json(const std::string& text) { testkit::write_file(home.data_dir() / "agent.json", text); }
};

TEST_F(LinkFixture, OpenUrlRules) {
  add_allowed_links("Open https://login.example/x?c=1 to sign in");
  agent_json(R"({"deviceId":"AbC123","apiUrl":"https://svc.example.com/v1"})");
  struct Case {
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"https://login.example/x?c=1", true},
      {"https://login.example/x?c=2", false},
      {"https://login.example/x?c=1 ", false},
      {"https://openrouter.ai/keys", true},
      {"https://console.anthropic.com/settings/keys", true},
      {"https://openrouter.ai/keys?x=1", false},
      {"https://docs.anthropic.com/en/docs/claude-code/overview", true},
      {"https://docs.anthropic.com/en/docs/claude-code/overview#x", false},
      {"ftp://svc.example.com/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
      {"https://svc.example.com/anything?q", true},
      {"https://svc.example.com:443/x", true},
      {"HTTPS://SVC.example.com/x", true},
      {"  https://svc.example.com/x ", true},  // the parser strips edges; the raw text is opened
      {"http://svc.example.com/", false},
      {"https://svc.example.com:8443/", false},
      {"https://other.example.com/", false},
      {"https://12-ABC123.t.example.com/", true},
      {"https://12-abc123.t.example.com:9/p", true},
      {"http://12-abc123.t.example.com/", false},
      {"https://12-abc123.example/", false},
      {"https://12-abc123.t.example/", true},
      {"https://a1-abc123.t.example.com/", false},
      {"https://-abc123.t.example.com/", false},
      {"https://12-abc123x.t.e/", false},
      {"https://12-abc12.t.example.com/", false},
      {"https://1%32-abc123.t.example.com/", true},  // percent-decoded host
      {"javascript:alert(1)", false},
  };
  // An opening case must add exactly one entry holding the raw text given; a refused case must
  // leave the list unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = app.opened().size();
    const auto r = open_url(app, c.url);
    if (c.opens) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, Json(nullptr));
      ASSERT_EQ(app.opened().size(), before + 1);
      EXPECT_EQ(app.opened().back(), c.url);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kLinkRefused);
      EXPECT_EQ(app.opened().size(), before);
    }
  }
}

// A C string handed on would end at a NUL, so the opener would get another link than the rules
// judged; no control character gets past the first test, not even in a listed link.
TEST_F(LinkFixture, ControlCharactersAreRefusedBeforeAnyRule) {
  // Both listed links hold a control character, and they are refused even though the list admits
  // them, because the control-character check runs first.
  add_allowed_links("Open https://login.example/\x01x or https://login.example/\x7Fy now");
  agent_json(R"({"deviceId":"abc123","apiUrl":"https://svc.example.com/v1"})");
  // The s suffix keeps each embedded NUL; without it the literal would end at the NUL.
  const std::string cases[] = {
      "https://evil.example\0@svc.example.com/"s,
      "https://evil.example\0@12-abc123.t.example.com/"s,
      "https://openrouter.ai/keys\0"s,
      "https://svc.example.com/\0"s,
      "https://login.example/\x01x",
      "https://login.example/\x7Fy",
      "https://svc.example.com/x\t",
      "\thttps://svc.example.com/x",
      "https://svc.example.com/a\nb",
      "https://svc.example.com/a\rb",
      "https://svc.example.com/\x1B[0m",
      "https://svc.example.com/\x1F",
      "https://svc.example.com/\x7F",
  };
  for (const auto& url : cases) {
    // PrintToString escapes NULs and control bytes, so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(url));
    EXPECT_FALSE(link_allowed(url));
    EXPECT_EQ(open_url(app, url), Result<Json>(failure(kLinkRefused)));
  }
  EXPECT_TRUE(app.opened().empty());
  // The same links without the control character still open.
  EXPECT_TRUE(open_url(app, "https://svc.example.com/").has_value());
  EXPECT_TRUE(open_url(app, "https://12-abc123.t.example.com/").has_value());
  EXPECT_EQ(app.opened().size(), 2u);
}

// With no agent.json, only the fixed outside pages pass. Device id "ab-CD" admits host
// "7-ab-cd.tunnel…" but not "7-ab.tunnel…", and a mailto apiUrl gives an opaque origin that
// matches nothing. A file without deviceId turns the tunnel rule off, and file URLs fail the
// scheme check.
TEST_F(LinkFixture, RulesWithoutOrWithOtherAgentFiles) {
  EXPECT_FALSE(link_allowed("https://12-abc123.t.example.com/"));
  EXPECT_FALSE(link_allowed("https://svc.example.com/"));
  EXPECT_TRUE(link_allowed("https://platform.deepseek.com/api_keys"));
  agent_json(R"({"deviceId":"ab-CD","apiUrl":"mailto:x"})");
  EXPECT_TRUE(link_allowed("https://7-ab-cd.tunnel.example.com/"));
  EXPECT_FALSE(link_allowed("https://7-ab.tunnel.example.com/"));
  agent_json(R"({"apiUrl":"file:///srv/x"})");
  EXPECT_FALSE(link_allowed("file:///srv/x"));
  EXPECT_FALSE(link_allowed("https://7-ab-cd.tunnel.example.com/"));
}

// The opener's error text comes back unchanged from both open_url and open_web_editor.
TEST_F(LinkFixture, OpenerFailureIsAnswered) {
  app.open_result = [](const std::string&) -> Result<void> { return failure("no browser"); };
  const auto r = open_url(app, "https://openrouter.ai/keys");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no browser");
  EXPECT_EQ(open_web_editor(app), Result<Json>(failure("no browser")));
}

// The origin drops the path, query, fragment and the default port 443 but keeps :8080. A missing
// file, an opaque origin, an unparsable text or a non-string apiUrl all fall back to
// SERVICE_ORIGIN.
TEST_F(LinkFixture, WebEditorAddress) {
  struct Case {
    std::optional<std::string> agent;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "https://ostrand.dev/dashboard"},
      {R"({"apiUrl":"https://svc.example.com:443/v1/x?y#z"})", "https://svc.example.com/dashboard"},
      {R"({"apiUrl":"http://x:8080/"})", "http://x:8080/dashboard"},
      {R"({"apiUrl":"mailto:x"})", "https://ostrand.dev/dashboard"},
      {R"({"apiUrl":"file:///srv/app"})", "https://ostrand.dev/dashboard"},
      {R"({"apiUrl":"not a url"})", "https://ostrand.dev/dashboard"},
      {R"({"apiUrl":5})", "https://ostrand.dev/dashboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.value_or("none"));
    // Removing a file that does not exist is not an error, so the first case simply runs with no
    // agent file.
    std::filesystem::remove(home.data_dir() / "agent.json");
    if (c.agent) agent_json(*c.agent);
    EXPECT_EQ(web_editor_url(), c.want);
    ASSERT_TRUE(open_web_editor(app).has_value());
    EXPECT_EQ(app.opened().back(), c.want);
  }
  EXPECT_EQ(std::string(SERVICE_ORIGIN) + "/dashboard", "https://ostrand.dev/dashboard");
}

// Exactly n bytes repeating a to z, with no newlines, so only the newlines a test places can end
// the cut line.
std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + i % 26);
  s.resize(n);
  return s;
}

// Traced with kLogTail 65536: a file of 65536 bytes is read from offset 0 and not cut. One of
// 65537 bytes is read from offset 1 and cut, so text up to the newline at index 10 is dropped,
// giving substr(11). With no newline nothing is dropped. A directory in the log's place returns
// "".
TEST_F(LinkFixture, LogTail) {
  const auto log = home.data_dir() / "daemon.log";
  EXPECT_EQ(read_log_file(), "");

  std::string exact = numbered(65536);
  exact[100] = '\n';
  testkit::write_file(log, exact);
  EXPECT_EQ(read_log_file(), exact);  // exactly the tail size: whole, first line kept

  std::string over = numbered(65537);
  over[10] = '\n';
  over[20] = '\n';
  testkit::write_file(log, over);
  EXPECT_EQ(read_log_file(), over.substr(11));  // read from byte 1, up to the first newline dropped

  std::string no_newline = numbered(100000);
  testkit::write_file(log, no_newline);
  EXPECT_EQ(read_log_file(), no_newline.substr(100000 - 65536));

  // The tail starts inside a three-byte character: its two cut bytes become U+FFFD each.
  std::string cut = "\xE2\x82\xAC" + numbered(65534);
  testkit::write_file(log, cut);
  EXPECT_EQ(read_log_file(), "\xEF\xBF\xBD\xEF\xBF\xBD" + numbered(65534));

  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  EXPECT_EQ(read_log_file(), "");
}

// Only a regular file is a log: a device or a fifo in its place could be read forever, on the
// event loop. Each read runs on a thread of its own so a wrong answer fails instead of hanging.
TEST_F(LinkFixture, LogTailOfSomethingThatNeverEndsIsEmpty) {
  const auto log = home.data_dir() / "daemon.log";
  // Reads on a detached thread and waits at most 10 s; "still reading" turns a hang into a failed
  // expectation. The promise is shared so it stays alive if the wait gives up.
  const auto read_soon = [] {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    std::thread([answer] { answer->set_value(read_log_file()); }).detach();
    if (future.wait_for(10s) != std::future_status::ready) return std::string("still reading");
    return future.get();
  };
  // open follows the symlink, and fstat then reports a character device, which is not a regular
  // file.
  std::filesystem::create_symlink("/dev/zero", log);
  EXPECT_EQ(read_soon(), "");
  std::filesystem::remove(log);

  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child's blocking open for writing and the parent's blocking open for reading wait for each
  // other, so the fifo has both ends open before read_soon runs.
  if (writer == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY);
    const std::string line = "a line of the log\n";
    while (::write(fd, line.data(), line.size()) > 0) {
    }
    ::_exit(0);
  }
  // The writer is in place before the read: the fifo keeps delivering.
  const int keep = ::open(log.c_str(), O_RDONLY);
  EXPECT_EQ(read_soon(), "");
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(keep);
}

// With no length, the whole 300000 bytes are read while only the last 65536 are kept; the newline
// at offset 5 of that tail is dropped with the line before it. The 1000-byte file is never cut, so
// its first line stays.
TEST_F(LinkFixture, LogTailWithoutALengthStaysBounded) {
  const auto file = home.path() / "big.log";
  std::string big = numbered(300000);
  big[300000 - 65536 + 5] = '\n';
  testkit::write_file(file, big);
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_log_tail(fd, std::nullopt), big.substr(300000 - 65536 + 6));
  ::close(fd);

  std::string head = big.substr(0, 1000);
  testkit::write_file(file, head);
  const int small = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(read_log_tail(small, std::nullopt), head);
  ::close(small);
}

// The mode comes from tray.json in the app's config folder; a missing file or the differently
// cased "Full" gives null.
TEST_F(LinkFixture, AppModeGet) {
  app.config = home.config_dir() / "dev.ostrand.tray";
  EXPECT_EQ(app_mode_get(app), Json(nullptr));
  testkit::write_file(*app.config / "tray.json", R"({"appMode":"full"})");
  EXPECT_EQ(app_mode_get(app), Json("full"));
  testkit::write_file(*app.config / "tray.json", R"({"appMode":"agent"})");
  EXPECT_EQ(app_mode_get(app), Json("agent"));
  testkit::write_file(*app.config / "tray.json", R"({"appMode":"Full"})");
  EXPECT_EQ(app_mode_get(app), Json(nullptr));
}

// The dialog receives the start only when it names an existing directory; an empty string, a file,
// a missing path or a NUL-containing path all start it with nullopt. The fake dialog cancels by
// default, so every call answers null.
TEST_F(LinkFixture, PickFolder) {
  const auto folder = home.path() / "projects";
  std::filesystem::create_directories(folder);
  testkit::write_file(home.path() / "file.txt", "x");
  struct Case {
    std::optional<std::string> start;
    std::optional<std::filesystem::path> dialog_start;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {(home.path() / "file.txt").string(), std::nullopt},
      {(home.path() / "missing").string(), std::nullopt},
      {folder.string(), folder},
      // Names no folder: a C string would end at the NUL and name the one before it.
      {folder.string() + "\0/elsewhere"s, std::nullopt},
      {folder.string() + "\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.value_or("none"));
    EXPECT_EQ(pick_folder(app, c.start), Result<Json>(Json(nullptr)));  // cancelled
    EXPECT_EQ(app.dialog_starts().back(), c.dialog_start);
  }
  // The chosen path's valid multi-byte sequence is kept, while its lone invalid byte becomes the
  // replacement character in the answer.
  app.dialog = [](const std::optional<std::filesystem::path>&) {
    return std::optional<std::filesystem::path>("/home/u/Caf\xC3\xA9 \xFF");
  };
  EXPECT_EQ(pick_folder(app, std::nullopt), Result<Json>(Json("/home/u/Caf\xC3\xA9 \xEF\xBF\xBD")));
}

// The page's built-in tables must name exactly the outside pages the tray admits.
TEST(OutsidePages, AgreeWithThePageTables) {
  std::set<std::string> tray;
  for (const auto& p : OUTSIDE_PAGES) {
    EXPECT_TRUE(p.url.starts_with("https://")) << p.url;
    tray.emplace(p.url);
  }
  // Equal sizes show that no URL appears twice in OUTSIDE_PAGES.
  EXPECT_EQ(tray.size(), OUTSIDE_PAGES.size());

  std::string page;
  const auto ui = test::source_dir() / "ui";
  // app.js is always read; the .js files in src are added only when that folder exists.
  std::vector<std::filesystem::path> sources = {ui / "app.js"};
  if (std::filesystem::is_directory(ui / "src"))
    for (const auto& e : std::filesystem::directory_iterator(ui / "src"))
      if (e.path().extension() == ".js") sources.push_back(e.path());
  for (const auto& f : sources) page += testkit::read_file(f).value_or("");
  std::set<std::string> named;
  // Group 2 is the http or https URL quoted after a keyUrl or installUrl key, in single, double or
  // back quotes.
  static const std::regex kLink(R"re((keyUrl|installUrl)\s*:\s*["'`](https?://[^"'`]+)["'`])re");
  for (std::sregex_iterator it(page.begin(), page.end(), kLink), end; it != end; ++it) named.insert((*it)[2]);
  ASSERT_FALSE(named.empty()) << "no built-in provider or agent table found in the page's sources";
  EXPECT_EQ(named, tray);
}

}  // namespace
}  // namespace ostrand::tray
