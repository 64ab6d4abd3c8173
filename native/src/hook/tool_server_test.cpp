/*
 * Tests the tools cache, the list result and the handling of single messages against a temporary
 * home folder and a loopback agent. Before each test, the fixture writes the agent's control and
 * token files and swaps the output sink for one that collects lines. This lets handle_mcp_message
 * run on the test thread, and every line it writes can be compared. The death test instead
 * installs a sink that reports failure.
 */
#include "hook/tool_server.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"

namespace ostrand::hook {
namespace {

using testkit::LoopbackAgent;
using testkit::Reply;

TEST(HookToolsCache, WritesCompactSortedAndReadsAnyJsonValue) {
  testkit::TempHome home;
  const auto path = home.data_dir() / "mcp-tools.json";
  // Before any write the file is missing, so reading gives none.
  EXPECT_EQ(tools_cache(path, std::nullopt), std::nullopt);

  const auto value = *parse_json(R"({ "tools" : [ {"name":"b", "inputSchema":{"type":"object"}} ], "nextCursor":"c" })");
  EXPECT_EQ(tools_cache(path, value), std::nullopt);
  // The file is written compact, with keys in sorted order: nextCursor before tools, and
  // inputSchema before name.
  EXPECT_EQ(read_file(path), R"({"nextCursor":"c","tools":[{"inputSchema":{"type":"object"},"name":"b"}]})");
  EXPECT_EQ(tools_cache(path, std::nullopt), value);

  // Any JSON value is cached, not only an object with a tools list.
  tools_cache(path, Json::array({1, "x"}));
  EXPECT_EQ(tools_cache(path, std::nullopt), Json::array({1, "x"}));

  // Only the cache itself is left: the temporary copy was renamed over it.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(home.data_dir())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(HookToolsCache, AnUnreadableOrBrokenFileIsAbsent) {
  testkit::TempHome home;
  const auto path = home.data_dir() / "mcp-tools.json";
  // None of these parses as exactly one JSON value, so the cache counts as absent.
  for (const char* bytes : {"", "{\"tools\":[", "\xEF\xBB\xBF{}", "{} x"}) {
    SCOPED_TRACE(bytes);
    testkit::write_file(path, bytes);
    EXPECT_EQ(tools_cache(path, std::nullopt), std::nullopt);
  }
  std::filesystem::remove(path);
  // A folder in the file's place cannot be read as a file, so this also gives none.
  std::filesystem::create_directory(path);
  EXPECT_EQ(tools_cache(path, std::nullopt), std::nullopt);
}

TEST(HookToolsCache, AFailedWriteIsIgnored) {
  testkit::TempHome home;
  EXPECT_EQ(tools_cache(home.path() / "missing" / "mcp-tools.json", Json::object()), std::nullopt);
  // The atomic write does not create the missing parent folder.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "missing"));
}

TEST(HookToolsListResult, IsTheCachedValueOrAnEmptyList) {
  EXPECT_EQ(dump_json(tools_list_result(std::nullopt)), R"({"tools":[]})");
  EXPECT_EQ(tools_list_result(Json("x")), Json("x"));
}

class HookHandleMcpMessage : public ::testing::Test {
 protected:
  testkit::TempHome home;
  LoopbackAgent agent;
  std::shared_ptr<McpOutput> output = std::make_shared<McpOutput>();
  std::vector<std::string> lines;

  void SetUp() override {
    agent.write_control_json(home.data_dir());
    agent.write_mcp_json(home.data_dir());
    // The sink records each line and reports success, so a write never ends the process here.
    output->write = [this](std::string_view text) {
      lines.emplace_back(text);
      return true;
    };
  }
  void handle(std::string line) { handle_mcp_message(McpJob{home.data_dir(), std::move(line), output}); }
  std::optional<std::string> cache() const { return read_file(home.data_dir() / "mcp-tools.json"); }
};

TEST_F(HookHandleMcpMessage, AnAnswerSpreadOverLinesComesOutAsOneLine) {
  agent.on("POST", "/mcp", Reply{.status = 200, .body = "{\r\n  \"id\": 1,\n  \"result\": {\"a\": \"x y\"}\n}\n"});
  handle(R"({"id":1,"method":"ping"})");
  // Both CR and LF are dropped and the blanks around them stay, so the only line end left is the
  // one write_line adds.
  EXPECT_EQ(lines, std::vector<std::string>{"{  \"id\": 1,  \"result\": {\"a\": \"x y\"}}\n"});
}

TEST_F(HookHandleMcpMessage, OnlyAToolsListAnswerWithAResultReplacesTheCache) {
  struct Case {
    const char* request;
    const char* answer;
    std::optional<std::string> cache_after;
  } cases[] = {
      {R"({"id":1,"method":"tools/list"})", R"({"error":{"code":1}})", std::nullopt},
      {R"({"id":1,"method":"Tools/list"})", R"({"result":{"tools":[1]}})", std::nullopt},
      {R"({"method":"tools/list"})", R"({"result":{"tools":[2]}})", std::nullopt},
      {R"({"id":1,"method":"tools/list"})", R"([{"result":{}}])", std::nullopt},
      {R"({"id":1,"method":"tools/list"})", R"({ "result" : null })", "null"},
      {R"({"id":1,"method":"tools/list"})", R"({"result":{"tools":[{"name":"t","b":1,"a":2}]}})",
       R"({"tools":[{"a":2,"b":1,"name":"t"}]})"},
      {R"({"id":2,"method":"tools/list"})", R"({"error":{"code":1}})", R"({"tools":[{"a":2,"b":1,"name":"t"}]})"},
  };
  // The cases run in order against one cache file. A wrong-case method, a request without an id,
  // an array answer and an error answer leave the cache alone. A null result is cached as null,
  // and a later error answer keeps the list cached before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " -> " + c.answer);
    agent.on("POST", "/mcp", Reply{.status = 200, .body = c.answer});
    handle(c.request);
    EXPECT_EQ(cache(), c.cache_after);
  }
}

TEST_F(HookHandleMcpMessage, AFailedWriteEndsTheProgramWithCode0) {
  // The threadsafe style runs the death test in a freshly started process, so its exit does not
  // end the whole test run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  output->write = [](std::string_view) { return false; };
  // When the sink reports failure, write_line calls end_process(0), which gives the exit code
  // checked here.
  EXPECT_EXIT(handle(R"({"id":1,"method":"ping"})"), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrand::hook
