/*
 * Tests the command-line runner end to end: the allow-list, PATH splitting, the node lookup order,
 * the built child description, and real runs. Temporary homes and scoped environment variables
 * keep each test apart. Small shell scripts or a fake node script stand in for Node.js, so a test
 * can script the outputs, exit codes and signals. A SetupCounter replaces the runtime set-up
 * starter, so an allowed list with no agent script only increments a counter.
 */
#include "tray/cli_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/json.h"
#include "fixtures/fake_node.h"
#include "fixtures/temp_home.h"
#include "tray/cli_test_util.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using testkit::TempHome;
using test::ScopedEnv;
using test::write_script;

// Counts how often a runner call asks for the runtime set-up.
struct SetupCounter {
  // Incremented by the replacement starter instead of starting a set-up thread.
  std::atomic<int> starts{0};
  // The destructor passes an empty function, which restores the default detached set-up thread for
  // later tests.
  SetupCounter() { testing::set_setup_starter([this] { ++starts; }); }
  ~SetupCounter() { testing::set_setup_starter({}); }
};

// Turns a braced list into a vector, so L({}) gives the empty argument list.
std::vector<std::string> L(std::initializer_list<std::string> items) { return items; }

// Each case goes through check_cli_args, build_cli_command and run_cli. All three must agree on
// refused versus allowed-but-script-missing.
TEST(CliAllowList, AcceptsAndRefusesEveryFormAndValueRule) {
  std::string accented_1024;
  // 512 two-byte characters make exactly 1024 bytes, the IDE value limit.
  for (int i = 0; i < 512; ++i) accented_1024 += "\xC3\xA9";  // 512 x U+00E9
  struct Case {
    std::vector<std::string> args;
    bool allowed;
  };
  const Case cases[] = {
      {L({"login"}), true},
      {L({"logout"}), true},
      {L({"unlink"}), true},
      {L({"update"}), true},
      {L({"desktop-helper"}), true},
      {L({"status", "--json"}), true},
      {L({"doctor", "--json"}), true},
      {L({"ai", "get"}), true},
      {L({"ide", "--json"}), true},
      {L({"ide", "--download"}), true},
      {L({"ide", "--update"}), true},
      {L({"e2e", "fingerprint"}), true},
      {L({"daemon", "start"}), true},
      {L({"daemon", "stop"}), true},
      {L({"alerts", "on"}), true},
      {L({"alerts", "off"}), true},
      {L({"alerts", "status"}), true},
      {L({"service", "install"}), true},
      {L({"service", "uninstall"}), true},
      {L({"uninstall", "--yes"}), true},
      {L({"uninstall", "--keep-data"}), true},
      {L({"ai", "set", ""}), true},
      {L({"ai", "set", "{\"a\":1}"}), true},
      {L({"ai", "validate", std::string(8192, 'x')}), true},
      {L({"ai", "validate", std::string(8193, 'x')}), false},
      {L({"ai", "set", "-x"}), false},
      {L({"ai", "validate", "-"}), false},
      {L({"ai", "set", "a" + std::string(1, '\0') + "b"}), false},
      {L({"ai", "set", std::string(1, '\0')}), false},
      {L({"ai", "set", "bad \xFF"}), false},
      {L({"ai", "set", "tab\tand\nnewline ok"}), true},
      {L({"ide", "--import", "VS Code"}), true},
      {L({"ide", "--settings", "C:\\Users\\\"x\" y\\"}), true},
      {L({"ide", "--import", "Caf\xC3\xA9"}), true},
      {L({"ide", "--import", std::string(1024, 'a')}), true},
      {L({"ide", "--import", std::string(1025, 'a')}), false},
      {L({"ide", "--import", accented_1024}), true},
      {L({"ide", "--import", accented_1024 + "a"}), false},
      {L({"ide", "--import", ""}), false},
      {L({"ide", "--settings", "-folder"}), false},
      {L({"ide", "--import", "a\tb"}), false},
      {L({"ide", "--import", "a\nb"}), false},
      {L({"ide", "--import", "a\x7F"}), false},
      {L({"ide", "--import", "a\xC2\x85"}), false},   // U+0085
      {L({"ide", "--import", "a\xC2\x9F"}), false},   // U+009F
      {L({"ide", "--import", "a\xC2\xA0"}), true},    // U+00A0
      {L({"ide", "--import", "a\x1F"}), false},
      {L({"ide", "--import", "bad \xC3"}), false},
      {L({"Status", "--json"}), false},
      {L({"status", "--JSON"}), false},
      {L({"status", "--json", "x"}), false},
      {L({"status"}), false},
      {L({}), false},
      {L({"alerts", "maybe"}), false},
      {L({"alerts", "On"}), false},
      {L({" login"}), false},
      {L({"login "}), false},
      {L({"login", "now"}), false},
      {L({"ai", "get", "x"}), false},
      {L({"ai", "set"}), false},
      {L({"daemon", "start", "x", "y"}), false},
      {L({"ide", "--json", "x"}), false},
  };
  // The agent script is missing, so an allowed list asks for one set-up and a refused one none.
  TempHome home;
  ScopedEnv env;
  // With the override removed, the entry falls back to the temporary data folder, where no script
  // exists.
  env.set("OSTRAND_CLI_ENTRY", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A fresh counter per case makes the expected count 1 or 0 for that case alone. It is read
    // before run_cli, which asks for the set-up again.
    SetupCounter setup;
    EXPECT_EQ(check_cli_args(c.args).has_value(), c.allowed);
    const auto built = build_cli_command(c.args);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.allowed ? kCliMissing : kNotAllowed);
    EXPECT_EQ(setup.starts.load(), c.allowed ? 1 : 0);
    const auto run = run_cli(c.args);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), c.allowed ? kCliMissing : kNotAllowed);
  }
}

// Covers both separators, quoted pieces with spaces, doubled and trailing separators, and Unicode
// white space.
TEST(CliSearchPath, SplitsTrimsAndSkips) {
  struct Case {
    std::string value;
    char sep;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a;b;c", ';', {"a", "b", "c"}},
      {"C:\\x;;  \"C:\\Program Files\\n\"  ;D:\\", ';', {"C:\\x", "C:\\Program Files\\n", "D:\\"}},
      {";;", ';', {}},
      {"", ';', {}},
      {" \" a \" ", ';', {" a "}},        // white space first, then quotes
      {"\"\"", ';', {}},
      {"\xE2\x80\x83x\xE2\x80\x83", ';', {"x"}},  // U+2003 is white space
      {"%SystemRoot%;x", ';', {"%SystemRoot%", "x"}},
      {"/usr/bin:/bin::  /opt/x  ", ':', {"/usr/bin", "/bin", "/opt/x"}},
      {"a;b", ':', {"a;b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = split_search_path(c.value, c.sep);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // A single invalid byte refuses the whole value, valid pieces included.
  EXPECT_FALSE(split_search_path("/usr/bin:\xFF", ':').has_value());
}

// Writes the agent script at the default entry, so builds get past the entry check, and clears
// both overrides so the lookups are under test control.
struct NodeFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env;
  SetupCounter setup;
  std::filesystem::path entry = home.data_dir() / "bin" / "ostrand.mjs";
  NodeFixture() {
    env.set("OSTRAND_CLI_ENTRY", std::nullopt).set("OSTRAND_NODE", std::nullopt);
    testkit::write_file(entry, "// agent\n");
  }
};

// Walks the lookup order from lowest to highest rank by adding one higher-ranked node at a time.
TEST_F(NodeFixture, FindNodeOrder) {
  const auto bin1 = home.path() / "p 1";
  const auto bin2 = home.path() / "p2";
  std::filesystem::create_directories(bin1);
  std::filesystem::create_directories(bin2);
  write_script(bin2 / "node", "exit 0\n");
  std::filesystem::create_directories(home.path() / "p3" / "node");  // a folder is no node

  // The value splits to bin1, p3 and bin2 once the spaces and quotes are stripped and the empty
  // piece is dropped. p3 holds only a folder named node, so bin2 is the first hit.
  env.set("PATH", "  \"" + bin1.string() + "\"  ::" + (home.path() / "p3").string() + ":" + bin2.string());
  EXPECT_EQ(find_node(), bin2 / "node");

  write_script(bin1 / "node", "exit 0\n");
  // bin1 comes earlier in PATH, so its node now wins over bin2.
  EXPECT_EQ(find_node(), bin1 / "node");

  write_script(home.data_dir() / "runtime" / "node", "exit 0\n");
  // The data folder's runtime node outranks every PATH piece.
  EXPECT_EQ(find_node(), home.data_dir() / "runtime" / "node");

  env.set("OSTRAND_NODE", "/no/such/node");
  // The override is returned even though no such file exists.
  EXPECT_EQ(find_node(), std::filesystem::path("/no/such/node"));

  env.set("OSTRAND_NODE", std::nullopt);
  std::filesystem::remove(home.data_dir() / "runtime" / "node");
  // bin1/node still exists, yet the invalid byte makes the lookup give up.
  env.set("PATH", bin1.string() + ":\xFF");
  EXPECT_EQ(find_node(), std::nullopt);
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_node(), std::nullopt);
}

TEST_F(NodeFixture, EntryAndNodeOutcomes) {
  // PATH names a folder that was never made, so no node is found.
  env.set("PATH", (home.path() / "empty").string());
  // Script present, no node anywhere: node-missing and no set-up.
  auto built = build_cli_command(L({"status", "--json"}));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), kNodeMissing);
  EXPECT_EQ(setup.starts.load(), 0);

  // OSTRAND_CLI_ENTRY naming a missing file still asks for the set-up.
  env.set("OSTRAND_NODE", testkit::fake_node_script().string());
  env.set("OSTRAND_CLI_ENTRY", (home.path() / "missing.mjs").string());
  built = build_cli_command(L({"status", "--json"}));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), kCliMissing);
  EXPECT_EQ(setup.starts.load(), 1);

  // A folder is no entry.
  env.set("OSTRAND_CLI_ENTRY", home.path().string());
  EXPECT_EQ(build_cli_command(L({"login"})).error(), kCliMissing);
  EXPECT_EQ(setup.starts.load(), 2);

  // An OSTRAND_NODE that does not exist is a start error, not node-missing.
  env.set("OSTRAND_CLI_ENTRY", std::nullopt);
  // A node path that does not exist gets past the build step. The start then fails, and that
  // failure's text is passed up.
  env.set("OSTRAND_NODE", (home.path() / "no-node").string());
  const auto run = run_cli(L({"status", "--json"}));
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error(), kNodeMissing);
  EXPECT_NE(run.error().find("No such file"), std::string::npos) << run.error();
}

TEST_F(NodeFixture, DescriptionAndTypeScriptFlag) {
  env.set("OSTRAND_NODE", "/opt/node");
  struct Case {
    std::string name;
    bool flag;
  };
  // ".ts" has its only dot at index 0, and "..ts" has its last dot at index 1, so only the latter
  // counts.
  const Case cases[] = {{"agent.ts", true}, {"agent.TS", false}, {".ts", false}, {"a.b.ts", true},
                        {"..ts", true},     {"agent.mts", false}, {"ts", false}, {"agent.ts.js", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = home.path() / c.name;
    testkit::write_file(path, "x");
    env.set("OSTRAND_CLI_ENTRY", path.string());
    const auto built = build_cli_command(L({"ai", "set", "v"}));
    ASSERT_TRUE(built.has_value()) << built.error();
    std::vector<std::string> want = {"/opt/node"};
    if (c.flag) want.emplace_back("--experimental-strip-types");
    want.insert(want.end(), {path.string(), "ai", "set", "v"});
    EXPECT_EQ(built->argv, want);
    ASSERT_EQ(built->env.size(), 1u);
    EXPECT_EQ(built->env[0].first, "FORCE_COLOR");
    EXPECT_EQ(built->env[0].second, "0");
    EXPECT_EQ(built->out, platform::Output::pipe);
    EXPECT_EQ(built->err, platform::Output::pipe);
    // No working folder is set, so the child inherits the tray's.
    EXPECT_FALSE(built->cwd.has_value());
  }
  // A relative entry stays relative to the working folder.
  std::filesystem::current_path(home.path());
  env.set("OSTRAND_CLI_ENTRY", "agent.ts");
  // Index 2, because the .ts name puts the flag at index 1.
  EXPECT_EQ(build_cli_command(L({"login"}))->argv.at(2), "agent.ts");
}

// Arguments with quotes, spaces, backslashes, non-ASCII text and shell characters must arrive in
// the child unchanged, each as one argument.
TEST_F(NodeFixture, ArgumentsReachTheChildExactly) {
  const auto log = home.path() / "node.log";
  env.set("OSTRAND_NODE", testkit::fake_node_script().string()).set("FAKE_NODE_LOG", log.string());
  // The tray's own FORCE_COLOR=1 must be overridden to 0 in the child (checked below).
  env.set("FORCE_COLOR", "1");
  const std::vector<std::vector<std::string>> lists = {
      L({"ai", "set", "{\"q\":\"a \\\"b\\\" c\"}"}),
      L({"ide", "--settings", "C:\\dir with space\\"}),
      L({"ide", "--import", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC 'x' $HOME `id` ;&|"}),
      L({"ai", "validate", ""}),
  };
  for (const auto& args : lists) {
    const auto r = run_cli(args);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, 0);
  }
  const auto runs = testkit::read_fake_node_log(log);
  ASSERT_EQ(runs.size(), lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(runs[i].args, lists[i]);
    EXPECT_EQ(runs[i].entry, entry.string());
    // The entry ends in .mjs, so no strip-types flag is passed.
    EXPECT_TRUE(runs[i].node_flags.empty());
    EXPECT_EQ(runs[i].force_color, std::optional<std::string>("0"));
  }
}

TEST_F(NodeFixture, ResultTextsCodesAndStdin) {
  env.set("OSTRAND_NODE", testkit::fake_node_script().string());
  auto r = run_cli(L({"status", "--json"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->stdout_text,
            "{\"loggedIn\":true,\"stopped\":false,\"version\":\"0.8.0\",\"deviceId\":\"fake-device\","
            "\"serviceInstalled\":false}\n");
  EXPECT_EQ(r->stderr_text, "");
  // Checks the key order and compact form of the JSON written for one run.
  EXPECT_EQ(dump_json(cli_result_json(CliResult{3, "o", "e"})), R"({"code":3,"stdout":"o","stderr":"e"})");

  env.set("FAKE_NODE_BAD_UTF8", "1");
  r = run_cli(L({"daemon", "stop"}));
  ASSERT_TRUE(r.has_value());
  // Each invalid sequence in the output comes back as the replacement character, and the rest of
  // the text is kept.
  EXPECT_EQ(r->stdout_text, "Agent stopped.\nbad \xEF\xBF\xBD \xEF\xBF\xBD end\n");
  env.set("FAKE_NODE_BAD_UTF8", std::nullopt);

  // A positive exit code of 255 is passed through unchanged, and stderr keeps its surrounding
  // spaces.
  env.set("FAKE_NODE_EXIT", "255").set("FAKE_NODE_STDERR", "  boom  ");
  r = run_cli(L({"login"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, 255);
  EXPECT_EQ(r->stderr_text, "  boom  \n");  // nothing trimmed
  env.set("FAKE_NODE_EXIT", std::nullopt).set("FAKE_NODE_STDERR", std::nullopt);

  // Ended by a signal: a negative code, never -1.
  for (auto [sig, code] : {std::pair{"KILL", -137}, std::pair{"SEGV", -139}, std::pair{"HUP", -129}}) {
    SCOPED_TRACE(sig);
    env.set("FAKE_NODE_SIGNAL", sig);
    r = run_cli(L({"update"}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->code, code);
  }
  env.set("FAKE_NODE_SIGNAL", std::nullopt);

  // Standard input is the null device: reading it ends at once.
  const auto node = write_script(home.path() / "stdin-node", "cat; printf 'read:%s' \"$(cat)\"\n");
  env.set("OSTRAND_NODE", node.string());
  r = run_cli(L({"login"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "read:");
}

TEST_F(NodeFixture, LargeOutputOnBothPipesDoesNotStall) {
  // Writes 1 MiB to stderr before any stdout, well past a usual pipe buffer. A runner reading only
  // stdout would leave the child blocked on its stderr write.
  const auto node = write_script(home.path() / "flood-node",
                                 "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                 "head -c 1048576 /dev/zero | tr '\\0' o\n"
                                 "exit 3\n");
  env.set("OSTRAND_NODE", node.string());
  const auto r = run_cli(L({"doctor", "--json"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->stderr_text, std::string(1048576, 'e'));
  EXPECT_EQ(r->stdout_text, std::string(1048576, 'o'));
}

// Shows that run_cli calls do not wait on each other. The login run blocks until the flag file
// appears, while a logout run started afterwards completes.
TEST_F(NodeFixture, ShortRunFinishesWhileLongRunGoesOn) {
  const auto flag = home.path() / "release";
  const auto node = write_script(home.path() / "slow-node",
                                 "if [ \"$2\" = login ]; then\n"
                                 "  while [ ! -e '" + flag.string() + "' ]; do sleep 0.05; done\n"
                                 "fi\necho \"$2\"\n");
  env.set("OSTRAND_NODE", node.string());
  auto slow = std::async(std::launch::async, [] { return run_cli(L({"login"})); });
  const auto quick = run_cli(L({"logout"}));
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(quick->stdout_text, "logout\n");
  // A zero wait only polls, confirming that the slow run is still going after the quick one
  // finished.
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Creating the flag releases the slow script's loop.
  testkit::write_file(flag, "");
  const auto done = slow.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->stdout_text, "login\n");
}

}  // namespace
}  // namespace ostrand::tray
