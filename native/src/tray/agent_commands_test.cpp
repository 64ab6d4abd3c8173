/*
 * Tests api and local_status against a fake node command line and a loopback agent. The fixture
 * points OSTRAND_NODE at a fake script, which logs each run's arguments to node.log and answers
 * from files in a scenario folder keyed by command. A refresh hook counts wake-ups. Without a
 * control file the agent cannot be reached, so api takes the CLI fallback.
 * LiveAgentAnswersAndWakeUps writes one, so its requests reach the loopback agent instead.
 */
#include "tray/agent_commands.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/fake_node.h"
#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "tray/cli_commands.h"
#include "tray/cli_fake_app.h"
#include "tray/cli_test_util.h"
#include "tray/texts.h"

namespace ostrand::tray {
namespace {

using test::CommandFakeApp;
using test::ScopedEnv;
using testkit::LoopbackAgent;
using testkit::TempHome;

struct AgentFixture : ::testing::Test {
  TempHome home;
  ScopedEnv env;
  CommandFakeApp app;
  std::filesystem::path log = home.path() / "node.log";
  std::filesystem::path scenario = home.path() / "scenario";
  std::atomic<int> refreshes{0};

  AgentFixture() {
    // OSTRAND_CLI_ENTRY is cleared, and a stub ostrand.mjs is written under the data folder, so
    // the CLI run has an entry script to hand to the fake node.
    env.set("OSTRAND_CLI_ENTRY", std::nullopt).set("OSTRAND_NODE", testkit::fake_node_script().string());
    env.set("FAKE_NODE_LOG", log.string()).set("FAKE_NODE_SCENARIO", scenario.string());
    std::filesystem::create_directories(scenario);
    testkit::write_file(home.data_dir() / "bin" / "ostrand.mjs", "//\n");
    // The setup starter does nothing, and the refresh hook only counts. Both are reset to empty in
    // the destructor, so later tests do not call into this fixture.
    testing::set_setup_starter([] {});
    testing::set_refresh_hook([this] { ++refreshes; });
  }
  ~AgentFixture() override {
    testing::set_refresh_hook({});
    testing::set_setup_starter({});
  }
  std::vector<testkit::FakeNodeRun> runs() const { return testkit::read_fake_node_log(log); }
  // Writes the stdout, stderr and exit code that the fake node returns for a command key such as
  // ai_set.
  void answer(const std::string& key, const std::string& out, const std::string& err, int code) {
    testkit::write_file(scenario / (key + ".stdout"), out);
    testkit::write_file(scenario / (key + ".stderr"), err);
    testkit::write_file(scenario / (key + ".exit"), std::to_string(code));
  }
};

TEST_F(AgentFixture, FallbackRowsWhileTheAgentIsDown) {
  struct Case {
    std::string method, path;
    std::optional<Json> body;
    std::optional<std::vector<std::string>> args;  // none: no run
  };
  // Without a body, set gets "{}". A body is written with sorted keys: provider then model becomes
  // {"model":"m","provider":"openrouter"}.
  const Case cases[] = {
      {"GET", "/api/ai", std::nullopt, std::vector<std::string>{"ai", "get"}},
      {"POST", "/api/ai", std::nullopt, std::vector<std::string>{"ai", "set", "{}"}},
      {"POST", "/api/ai", Json{{"provider", "openrouter"}, {"model", "m"}},
       std::vector<std::string>{"ai", "set", R"({"model":"m","provider":"openrouter"})"}},
      {"POST", "/api/ai/validate", Json{{"key", "sk-1"}}, std::vector<std::string>{"ai", "validate", R"({"key":"sk-1"})"}},
      {"GET", "/api/ai?x=1", std::nullopt, std::nullopt},
      {"get", "/api/ai", std::nullopt, std::nullopt},
      {"POST", "/api/ai/", std::nullopt, std::nullopt},
      {"GET", "/api/ai/validate", std::nullopt, std::nullopt},
      {"GET", "/api/state", std::nullopt, std::nullopt},
      {"POST", "/api/AI", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The log is removed for each case, so runs() sees only this case's run.
    std::filesystem::remove(log);
    EXPECT_EQ(ai_cli_fallback_args(c.method, c.path, c.body), c.args);
    const auto r = api(app, c.method, c.path, c.body);
    const auto logged = runs();
    // Without a fallback, the daemon-down error passes through and nothing is run.
    if (!c.args) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), kDaemonDown);
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].args, *c.args);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
}

TEST_F(AgentFixture, FallbackOutcomes) {
  struct Case {
    std::string name, method, path, key;
    std::string out, err;
    int code;
    Result<Json> want;
  };
  // In "set fails with blanks" stderr is not empty but trims to nothing, so the error is "" rather
  // than daemon-down. "get fails" shows that stderr is ignored for two-argument runs.
  const Case cases[] = {
      {"text before the JSON", "GET", "/api/ai", "ai_get", "hi\n{}", "", 0, failure(kDaemonDown)},
      {"JSON with white space", "GET", "/api/ai", "ai_get", " {\"a\":1} \n", "", 0, Json{{"a", 1}}},
      {"empty output", "GET", "/api/ai", "ai_get", "", "", 0, failure(kDaemonDown)},
      {"set fails with a line", "POST", "/api/ai", "ai_set", "ignored", "bad\n", 1, failure("bad")},
      {"set fails with blanks", "POST", "/api/ai", "ai_set", "", "  ", 1, failure("")},
      {"set fails silently", "POST", "/api/ai", "ai_set", "", "", 1, failure(kDaemonDown)},
      {"validate fails", "POST", "/api/ai/validate", "ai_validate", "", " key rejected \n", 2, failure("key rejected")},
      {"get fails", "GET", "/api/ai", "ai_get", "", "bad\n", 1, failure(kDaemonDown)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.key, c.out, c.err, c.code);
    refreshes = 0;
    EXPECT_EQ(api(app, c.method, c.path, std::nullopt), c.want);
    // Only successful POSTs wake the refresher. GETs and failures leave the count at 0.
    EXPECT_EQ(refreshes.load(), c.want && c.method == "POST" ? 1 : 0);
  }
}

TEST_F(AgentFixture, NoProcessMeansDaemonDown) {
  // A missing node executable, and then a missing entry script, each stop the run from starting,
  // which reads as daemon-down.
  env.set("OSTRAND_NODE", (home.path() / "gone").string());
  EXPECT_EQ(api(app, "GET", "/api/ai", std::nullopt), Result<Json>(failure(kDaemonDown)));
  std::filesystem::remove(home.data_dir() / "bin" / "ostrand.mjs");
  EXPECT_EQ(api(app, "POST", "/api/ai", std::nullopt), Result<Json>(failure(kDaemonDown)));
  // A body too long for the allow-list never runs.
  env.set("OSTRAND_NODE", testkit::fake_node_script().string());
  testkit::write_file(home.data_dir() / "bin" / "ostrand.mjs", "//\n");
  EXPECT_EQ(api(app, "POST", "/api/ai", Json{{"k", std::string(9000, 'x')}}), Result<Json>(failure(kDaemonDown)));
  EXPECT_TRUE(runs().empty());
}

TEST_F(AgentFixture, LiveAgentAnswersAndWakeUps) {
  LoopbackAgent agent;
  agent.write_control_json(home.data_dir());
  // The close route answers with an empty body, which api returns as JSON null and still counts as
  // a success.
  agent.on("POST", "/api/ports/3000/close", testkit::Reply{.status = 200, .body = ""});
  agent.on("GET", "/api/state", testkit::Reply{.status = 200, .body = R"({"local":true})"});
  agent.on("POST", "/api/fails", testkit::Reply{.status = 500, .body = R"({"error":"nope"})"});
  agent.on("POST", "/api/echo", [&](const testkit::RecordedRequest& req) {
    // The refresher has not been woken while the request is still being answered.
    EXPECT_EQ(refreshes.load(), 0);
    return testkit::Reply{.status = 200, .body = req.body};
  });

  auto r = api(app, "POST", "/api/ports/3000/close", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(refreshes.load(), 1);

  r = api(app, "GET", "/api/state", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Json({{"local", true}}));
  EXPECT_EQ(refreshes.load(), 1);

  // A 500 fails with the agent's error text and wakes nothing.
  r = api(app, "POST", "/api/fails", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nope");
  EXPECT_EQ(refreshes.load(), 1);

  refreshes = 0;
  r = api(app, "POST", "/api/echo", Json{{"b", 2}, {"a", 1}});
  ASSERT_TRUE(r.has_value());
  // The echo comes back with sorted keys, although the body was built with b before a.
  EXPECT_EQ(dump_json(*r), R"({"a":1,"b":2})");
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_TRUE(runs().empty());  // the agent answered: no command-line run
}

// With no agent.json and no control file, every field takes its empty value.
TEST_F(AgentFixture, LocalStatusWithoutAgentFiles) {
  EXPECT_EQ(dump_json(local_status()),
            R"({"daemonRunning":false,"deviceId":null,"loggedIn":false,"webOrigin":null})");
}

TEST_F(AgentFixture, LocalStatusTable) {
  LoopbackAgent agent;
  // The loopback agent always answers /api/state, so whether control.json is written alone decides
  // daemonRunning.
  agent.on("GET", "/api/state", testkit::Reply{.status = 200, .body = "{}"});
  struct Case {
    std::string agent_json;
    bool control;
    std::string want;
  };
  // webOrigin drops the path and the default port 443 but keeps 8080. A mailto URL gives the
  // string "null", while text that is not a URL gives JSON null. An empty deviceId counts as none.
  const Case cases[] = {
      {R"({"deviceId":"AbC123","apiUrl":"https://svc.example.com:443/v1"})", true,
       R"({"daemonRunning":true,"deviceId":"AbC123","loggedIn":true,"webOrigin":"https://svc.example.com"})"},
      {R"({"apiUrl":"http://x:8080/"})", true,
       R"({"daemonRunning":true,"deviceId":null,"loggedIn":false,"webOrigin":"http://x:8080"})"},
      {R"({"deviceId":"d","apiUrl":"mailto:x"})", false,
       R"({"daemonRunning":false,"deviceId":"d","loggedIn":true,"webOrigin":"null"})"},
      {R"({"deviceId":"","apiUrl":"not a url"})", false,
       R"({"daemonRunning":false,"deviceId":null,"loggedIn":false,"webOrigin":null})"},
      {"not json", true, R"({"daemonRunning":true,"deviceId":null,"loggedIn":false,"webOrigin":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_json);
    testkit::write_file(home.data_dir() / "agent.json", c.agent_json);
    // control.json is removed on every round, so a case without it cannot reach the agent.
    std::filesystem::remove(home.data_dir() / "control.json");
    if (c.control) agent.write_control_json(home.data_dir());
    EXPECT_EQ(dump_json(local_status()), c.want);
  }
}

}  // namespace
}  // namespace ostrand::tray
