/*
 * Tests the link list, the blocking cli command and the streamed cli_spawn against a fake node
 * script and a CommandFakeApp. CliFixture gives each test a temporary home, a scoped environment
 * and a refresh channel. RefreshLog swaps the refresher for a counting hook and logs each wake-up
 * into the same list as the emitted events, so tests can assert their relative order.
 */
#include "tray/cli_commands.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "common/text.h"
#include "fixtures/fake_node.h"
#include "fixtures/temp_home.h"
#include "tray/cli_fake_app.h"
#include "tray/cli_test_util.h"
#include "tray/records.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using namespace std::chrono_literals;
using test::CommandFakeApp;
using test::ScopedEnv;
using test::write_script;
using testkit::TempHome;

// Counts wake-ups and notes them in the same order as the app's events.
struct RefreshLog {
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<int> count{0};
  explicit RefreshLog(CommandFakeApp& app) {
    // The hook runs on whichever thread wakes the refresher, so count is atomic. The order list is
    // shared with the emit callback under m.
    testing::set_refresh_hook([this] {
      ++count;
      std::lock_guard l(m);
      order.push_back("refresh");
    });
    app.on_emit = [this](const std::string& name, const Json&) {
      std::lock_guard l(m);
      order.push_back(name);
    };
  }
  // Restores the default refresher for later tests.
  ~RefreshLog() { testing::set_refresh_hook({}); }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return order;
  }
};

struct CliFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env;
  CommandFakeApp app;
  RefreshReceiver refresher;
  // Tests that install no RefreshLog use the default refresher, and they wait on the receiver kept
  // here.
  CliFixture() {
    auto [tx, rx] = refresh_channel();
    register_records(app, std::move(tx));
    refresher = std::move(rx);
    // Unsets OSTRAND_CLI_ENTRY, points OSTRAND_NODE at the fake node script and writes a
    // placeholder ostrand.mjs under the data dir. The setup starter is a no-op until the
    // destructor restores it.
    env.set("OSTRAND_CLI_ENTRY", std::nullopt);
    env.set("OSTRAND_NODE", testkit::fake_node_script().string());
    testkit::write_file(home.data_dir() / "bin" / "ostrand.mjs", "//\n");
    testing::set_setup_starter([] {});
  }
  ~CliFixture() override { testing::set_setup_starter({}); }
};

// Only words that begin with a lowercase scheme are kept, trailing punctuation included. Words
// starting with "(" or "x", or written in capitals, are dropped. The multibyte separator and the
// tab both split words. A repeated link is listed twice, and the bare scheme also counts.
TEST(AllowedLinks, WordsThatBeginWithALinkSchemeAreKeptWhole) {
  add_allowed_links("Open https://a.example/x?c=1. then (https://b.example) or HTTPS://c.example");
  add_allowed_links("http://d.example\xE3\x80\x80https://e.example\thttps://e.example xhttps://f.example");
  add_allowed_links("https://");
  AllowedLinks& a = ALLOWED_LINKS();
  std::lock_guard l(a.mutex);
  EXPECT_EQ(a.links, (std::vector<std::string>{"https://a.example/x?c=1.", "http://d.example", "https://e.example",
                                                "https://e.example", "https://"}));
}

TEST(AllowedLinks, MembershipIsExact) {
  add_allowed_links("go to https://sign.example/in?code=AB");
  EXPECT_TRUE(is_allowed_link("https://sign.example/in?code=AB"));
  EXPECT_FALSE(is_allowed_link("https://sign.example/in?code=AC"));
  // A trailing blank alone fails the exact comparison.
  EXPECT_FALSE(is_allowed_link("https://sign.example/in?code=AB "));
}

TEST_F(CliFixture, CliAnswersTheOrderedRecordAfterOneWakeUp) {
  RefreshLog refresh(app);
  // The answer lists code, stdout and stderr in that order, after exactly one wake-up.
  const auto r = cli(app, {"status", "--json"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(refresh.count.load(), 1);
  EXPECT_EQ(dump_json(*r),
            "{\"code\":0,\"stdout\":\"{\\\"loggedIn\\\":true,\\\"stopped\\\":false,\\\"version\\\":\\\"0.8.0\\\","
            "\\\"deviceId\\\":\\\"fake-device\\\",\\\"serviceInstalled\\\":false}\\n\",\"stderr\":\"\"}");
}

// An empty argument list is refused, and a node path that does not exist fails at start. Each
// still wakes the refresher once.
TEST_F(CliFixture, CliErrorsStillWakeTheRefresher) {
  RefreshLog refresh(app);
  auto r = cli(app, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNotAllowed);
  EXPECT_EQ(refresh.count.load(), 1);
  env.set("OSTRAND_NODE", (home.path() / "gone").string());
  r = cli(app, {"login"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file"), std::string::npos);
  EXPECT_EQ(refresh.count.load(), 2);
}

TEST_F(CliFixture, SpawnStreamsEveryLineThenTheExit) {
  const auto out = home.path() / "out.bin";
  const auto err = home.path() / "err.bin";
  // The output covers CRLF, a blank-only line, leading blanks, links with punctuation, a line
  // longer than the 8192-byte buffer, an invalid byte and a final line without LF.
  testkit::write_file(out, "crlf line\r\n   \n  leading kept\nsee https://x/a. now\n(https://y)\n" +
                               std::string(9000, 'x') + "\nbad \xFF end\nlast without LF");
  testkit::write_file(err, "warning: http://e/z\n\t\n");
  const auto node = write_script(home.path() / "node", "cat '" + out.string() + "'; cat '" + err.string() +
                                                           "' >&2; exit 3\n");
  env.set("OSTRAND_NODE", node.string());
  RefreshLog refresh(app);
  // The wrapper checks, as each line is emitted, that every link word in it is already allowed. A
  // nonzero count would mean a line reached the page before its links were listed.
  std::atomic<int> unlisted{0};
  auto inner = app.on_emit;
  app.on_emit = [&](const std::string& name, const Json& payload) {
    const std::string line = name == kCliOutputEvent ? payload["line"].get<std::string>() : "";
    for (auto word : split_white_space(line))
      if ((word.starts_with("https://") || word.starts_with("http://")) && !is_allowed_link(word)) ++unlisted;
    inner(name, payload);
  };

  const auto r = cli_spawn(app, {"login"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  ASSERT_TRUE(app.wait_for(kCliExitEvent, 10s));
  // The refresh follows the exit event on the waiter thread, so the test polls for up to about one
  // second.
  for (int i = 0; i < 200 && refresh.count.load() == 0; ++i) std::this_thread::sleep_for(5ms);

  std::vector<std::string> out_lines, err_lines;
  std::vector<Json> exits;
  for (const auto& e : app.events()) {
    if (e.name == kCliExitEvent) {
      exits.push_back(e.payload);
      continue;
    }
    ASSERT_EQ(e.name, kCliOutputEvent);
    // Each output payload carries exactly line and stream.
    ASSERT_EQ(e.payload.size(), 2u);
    (e.payload["stream"] == "stdout" ? out_lines : err_lines).push_back(e.payload["line"].get<std::string>());
  }
  // The invalid byte comes back as a replacement character, and the overlong line arrives whole.
  EXPECT_EQ(out_lines, (std::vector<std::string>{"crlf line", "", "  leading kept", "see https://x/a. now", "(https://y)",
                                                 std::string(9000, 'x'), "bad \xEF\xBF\xBD end", "last without LF"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"warning: http://e/z", ""}));
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(dump_json(exits[0]), "{\"code\":3}");
  EXPECT_EQ(unlisted.load(), 0);
  EXPECT_TRUE(is_allowed_link("https://x/a."));
  EXPECT_FALSE(is_allowed_link("https://y)"));
  const auto order = refresh.seen();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "refresh");
  // The exit event comes right before the final refresh, and there is only one refresh.
  EXPECT_EQ(order[order.size() - 2], kCliExitEvent);
  EXPECT_EQ(refresh.count.load(), 1);
}

// The fake node leaves a grandchild holding both pipes. Since the readers end only when it closes
// them, the exit event here shows it has let go, while the reported code is still the child's 0.
TEST_F(CliFixture, ExitWaitsForAGrandchildHoldingThePipes) {
  const auto pidfile = home.path() / "grandchild.pid";
  env.set("FAKE_NODE_GRANDCHILD", "1").set("FAKE_NODE_GRANDCHILD_PIDFILE", pidfile.string());
  ASSERT_TRUE(cli_spawn(app, {"logout"}).has_value());
  ASSERT_TRUE(app.wait_for(kCliExitEvent, 10s));
  EXPECT_EQ(refresher.wait_and_drain(10000ms), RefreshChannel::Wait::message);
  // value_or("0") turns a missing pidfile into 0, which the next assertion rejects.
  const auto pid = std::stoi(testkit::read_file(pidfile).value_or("0"));
  ASSERT_GT(pid, 0);
  // The sleep that held the pipes is exiting by the time of the exit event: the kernel closes a
  // process's files a moment before it marks it a zombie, so a few polls may still see it
  // running, but it must not stay alive (gone, or a zombie when nothing reaps orphans here).
  std::optional<std::string> stat;
  for (int i = 0; i < 400; ++i) {
    stat = testkit::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z ") != std::string::npos || stat->find(") X ") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  if (stat) {
    EXPECT_TRUE(stat->find(") Z ") != std::string::npos || stat->find(") X ") != std::string::npos) << *stat;
  }
  EXPECT_EQ(app.events().back().payload, Json({{"code", 0}}));
}

// Death by signal yields -137 here, which must stay distinct from the -1 that wait_cli_exit
// reports for a failed wait.
TEST_F(CliFixture, SignalDeathIsANegativeCodeOtherThanMinusOne) {
  env.set("FAKE_NODE_SIGNAL", "KILL");
  ASSERT_TRUE(cli_spawn(app, {"update"}).has_value());
  ASSERT_TRUE(app.wait_for(kCliExitEvent, 10s));
  EXPECT_EQ(refresher.wait_and_drain(10000ms), RefreshChannel::Wait::message);
  EXPECT_EQ(app.events().back().payload, Json({{"code", -137}}));
}

// A second argument, a node missing from PATH and a node path that does not exist each fail before
// any process starts. After a short wait, no event was emitted and no refresh was requested.
TEST_F(CliFixture, SpawnErrorsStartNothing) {
  RefreshLog refresh(app);
  auto r = cli_spawn(app, {"login", "now"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNotAllowed);
  env.set("OSTRAND_NODE", std::nullopt).set("PATH", (home.path() / "none").string());
  r = cli_spawn(app, {"login"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kNodeMissing);
  env.set("OSTRAND_NODE", (home.path() / "gone").string());
  r = cli_spawn(app, {"login"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file"), std::string::npos);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(refresh.count.load(), 0);
}

// Reading a directory descriptor fails at once, so the pump emits nothing, closes the descriptor
// and returns.
TEST(CliPump, ReadErrorDropsThePartialLine) {
  CommandFakeApp app;
  // A descriptor that fails to read: a directory.
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  pump_cli_output(app, fd, "stdout");
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace ostrand::tray
