// The tool server as an MCP client meets it: the built program with "--mcp", its standard
// input held open, one JSON-RPC message per line each way.
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "fixtures/loopback_agent.h"
#include "fixtures/temp_home.h"
#include "hook_process.h"

namespace ostrand::hooktest {
namespace {

using testkit::LoopbackAgent;
using testkit::RecordedRequest;
using testkit::Reply;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The text the server gives when it cannot reach the agent: inside a tools/call result with
// isError set, or as the message of a -32603 error for any other method it cannot answer itself.
const std::string kNotRunning =
    "The Ostrand agent isn't running on this computer. Start it from the Ostrand app (tray) and try again.";
// The token handed to LoopbackAgent for mcp.json; requests to /mcp must carry it as "Bearer
// <token>", and the token cases below derive their 63- and 65-character variants from it.
const std::string kMcpToken = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

// Answers every forwarded request with an object carrying its id, unless a route says otherwise.
Reply echo_result(const RecordedRequest& request) {
  // A body that is not an object, or has no id, gets an answer without an id; an id of any JSON
  // type is copied as it is.
  const auto message = parse_json(request.body);
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  if (message && message->is_object() && message->contains("id")) answer["id"] = (*message)["id"];
  answer["result"] = Json{{"from", "agent"}};
  return Reply{.status = 200, .body = dump_json(answer)};
}

// Each test gets a fresh HookHome and LoopbackAgent; hook is optional so a test can end one
// process with reset() and start another in the same test.
class ToolServer : public ::testing::Test {
 protected:
  HookHome home;
  // The first token goes into control.json and the second into mcp.json, so a request carrying the
  // wrong one can be told apart.
  LoopbackAgent agent{"test-token", kMcpToken};
  std::optional<HookProcess> hook;

  // The file where the server keeps the last tool list it got from the agent, next to control.json
  // and mcp.json.
  std::filesystem::path cache_path() const { return home.data_dir() / "mcp-tools.json"; }
  // Tests also call this and agent_down() after start(), so they rely on the running server
  // reading both files again for each request.
  void agent_up() {
    agent.write_control_json(home.data_dir(), agent_pid());
    agent.write_mcp_json(home.data_dir());
  }
  // A control.json naming a port where nothing listens: the agent has stopped.
  void agent_down() {
    // free_port gives a loopback port with nothing listening, so a connection to it fails at once.
    // mcp.json stays valid, so only the agent's absence is tested.
    testkit::write_file(home.data_dir() / "control.json",
                        R"({"port":)" + std::to_string(LoopbackAgent::free_port()) + R"(,"token":"test-token"})");
    agent.write_mcp_json(home.data_dir());
  }
  // "--mcp" is inserted in front, so any arguments a test passes follow it.
  HookProcess& start(HookSpec desc = {}) {
    desc.args.insert(desc.args.begin(), "--mcp");
    // emplace replaces a process left from an earlier start().
    hook.emplace(desc);
    return *hook;
  }
  // Writes one line and waits up to 10 s for one output line. On timeout the failure is recorded
  // and "" is returned, so the caller's comparison fails too.
  std::string ask(std::string_view line) {
    hook->write(std::string(line) + "\n");
    auto answer = hook->next_line(10s);
    EXPECT_TRUE(answer) << "no answer to " << line;
    return answer.value_or("");
  }
};

TEST_F(ToolServer, AnswersLocallyWithExactBytesWhileTheAgentIsDown) {
  agent_down();
  // The expected answers are compact with sorted keys, for example the id {"b":1,"a":[2]} comes
  // back as {"a":[2],"b":1}. jsonrpc is always "2.0" whatever the request says. A missing or
  // non-string protocolVersion gives "2025-06-18". A cache that is not JSON counts as no cache.
  // Method names are compared exactly, so "Ping" is not ping.
  struct Case {
    const char* request;
    std::optional<std::string> cache;  // written before the request; none removes it
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {}, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"s","method":"ping","jsonrpc":"1.0"})", {}, R"({"id":"s","jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", {}, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping"})", {}, R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", {},
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"ostrand","version":"0.8.0"}}})"},
      {R"({"id":2,"method":"initialize"})", {},
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"ostrand","version":"0.8.0"}}})"},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":7}})", {},
       R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"ostrand","version":"0.8.0"}}})"},
      {R"({"id":4,"method":"initialize","params":["2024-11-05"]})", {},
       R"({"id":4,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"ostrand","version":"0.8.0"}}})"},
      {R"({"id":5,"method":"tools/list"})", {}, R"({"id":5,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"id":6,"method":"tools/list","params":{"cursor":"c"}})", R"({"tools":[{"name":"t","b":1}],"nextCursor":"c"})",
       R"({"id":6,"jsonrpc":"2.0","result":{"nextCursor":"c","tools":[{"b":1,"name":"t"}]}})"},
      {R"({"id":7,"method":"tools/list"})", "[1,", R"({"id":7,"jsonrpc":"2.0","result":{"tools":[]}})"},
      {R"({"id":8,"method":"tools/list"})", "\"just text\"", R"({"id":8,"jsonrpc":"2.0","result":"just text"})"},
      {R"({"id":9,"method":"tools/call","params":{"name":"t"}})", {},
       R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":")" + kNotRunning + R"(","type":"text"}],"isError":true}})"},
      {R"({"id":"s","method":"x/y"})", {},
       R"({"error":{"code":-32603,"message":")" + kNotRunning + R"("},"id":"s","jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"Ping"})", {},
       R"({"error":{"code":-32603,"message":")" + kNotRunning + R"("},"id":10,"jsonrpc":"2.0"})"},
  };
  // One process serves every case in turn, so each answer must come before the next request is
  // written.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // The cache is cleared first so one case's file cannot reach the next; remove does not throw
    // when the file is absent.
    std::filesystem::remove(cache_path());
    if (c.cache) testkit::write_file(cache_path(), *c.cache);
    EXPECT_EQ(ask(c.request), c.answer);
  }
  // Nothing beyond one line per request was written.
  EXPECT_EQ(hook->unread_output(), "");
}

TEST_F(ToolServer, RelaysTheAgentsAnswerUnchangedAndCachesItsToolListCompact) {
  agent_up();
  // Odd spacing and key order: the reply must be relayed byte for byte, while the cache below
  // holds the same tools compact and sorted.
  const std::string odd = R"({ "jsonrpc" : "2.0" , "id" : 1 , "result" : { "tools" : [ { "name" : "b" , "a" : 1 } ] } })";
  agent.on("POST", "/mcp", Reply{.status = 200, .body = odd});
  start();
  // Spaces and a trailing blank that are kept in the forwarded body.
  const std::string request = R"({"jsonrpc":"2.0", "id":1, "method":"tools/list"} )";
  EXPECT_EQ(ask(request), odd);
  EXPECT_EQ(read_file(cache_path()), R"({"tools":[{"a":1,"name":"b"}]})");

  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/mcp");
  EXPECT_EQ(requests[0].body, request);  // the line itself, trailing blank included
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kMcpToken);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // No Origin header is sent at all.
  EXPECT_FALSE(requests[0].header("Origin"));
}

TEST_F(ToolServer, AnErrorAnswerLeavesTheCacheAndTheCacheServesWhileTheAgentIsDown) {
  agent_up();
  testkit::write_file(cache_path(), R"({"tools":[{"name":"kept"}]})");
  const std::string error = R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"m"}})";
  agent.on("POST", "/mcp", Reply{.status = 200, .body = error});
  start();
  EXPECT_EQ(ask(R"({"id":2,"method":"tools/list"})"), error);
  EXPECT_EQ(read_file(cache_path()), R"({"tools":[{"name":"kept"}]})");

  // The agent stops while the same process keeps running; the next tools/list is served from the
  // cache the error answer left alone.
  agent_down();
  EXPECT_EQ(ask(R"({"id":3,"method":"tools/list"})"), R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"name":"kept"}]}})");
}

TEST_F(ToolServer, UnusableAgentAnswersGetTheLocalAnswer) {
  agent_up();
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"array", Reply{.status = 200, .body = "[1]"}},
      {"word", Reply{.status = 200, .body = "ok"}},
      {"empty", Reply{.status = 204}},
      {"500", Reply{.status = 500, .body = R"({"id":1})"}},
      {"406", Reply{.status = 406, .body = R"({"id":1})"}},
      {"invalid UTF-8", Reply{.status = 200, .body = "{\"a\":\"\xFF\"}"}},
      {"cut off", Reply{.status = 200, .body = "{", .content_length = 10}},
      {"event stream", Reply{.status = 200, .body = "data: {\"id\":1}\n\n", .headers = {{"Content-Type", "text/event-stream"}}}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the /mcp route for this case only.
    agent.on("POST", "/mcp", c.reply);
    EXPECT_EQ(ask(R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
  // One request per case reached the agent, so the local answer came after a forwarding attempt
  // and did not replace it.
  EXPECT_EQ(agent.request_count(), std::size(cases));
}

TEST_F(ToolServer, OnlyA64HexTokenFromMcpJsonIsUsed) {
  // Only control.json is written here; mcp.json is varied per case.
  agent.write_control_json(home.data_dir(), agent_pid());
  // An agent answer carries "from":"agent", so it differs from the local ping answer `local`.
  agent.on("POST", "/mcp", echo_result);
  const std::string local = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string ping = R"({"id":1,"method":"ping"})";
  struct Case {
    const char* name;
    std::optional<std::string> mcp_json;
  } cases[] = {
      {"no mcp.json", std::nullopt},
      {"63 characters", R"({"token":")" + kMcpToken.substr(1) + R"("})"},
      {"65 characters", R"({"token":")" + kMcpToken + R"(0"})"},
      {"not hex", R"({"token":")" + kMcpToken.substr(1) + R"(g"})"},
      {"not a string", R"({"token":5})"},
      {"control.json's token", R"({"token":"test-token"})"},
      {"not JSON", "{"},
      {"not an object", R"([")" + kMcpToken + R"("])"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home.data_dir() / "mcp.json");
    if (c.mcp_json) testkit::write_file(home.data_dir() / "mcp.json", *c.mcp_json);
    EXPECT_EQ(ask(ping), local);
  }
  // None of the rejected mcp.json forms led to a request.
  EXPECT_EQ(agent.request_count(), 0u);

  // A valid mcp.json written into the same running process is picked up by the next ping.
  agent.write_mcp_json(home.data_dir());
  EXPECT_EQ(ask(ping), R"({"id":1,"jsonrpc":"2.0","result":{"from":"agent"}})");
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kMcpToken);
}

TEST_F(ToolServer, NonRequestsAreForwardedAndNeverAnswered) {
  agent_up();
  agent.on("POST", "/mcp", echo_result);
  start();
  // The _s suffix carries over to the whole concatenated literal, so the embedded NULs reach the
  // process. Blank and white-space-only lines and lines that are not JSON are dropped. Of the line
  // ending, only one \r is removed before \n, and a line with a trailing NUL is dropped.
  // Notifications, responses, batches and bare values are forwarded and never answered.
  hook->write(
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"
      "{\"id\":6,\"method\":5}\n"
      "[{\"id\":7,\"method\":\"ping\"}]\n"
      "5\n"
      "{\"id\":8,\n"         // not JSON: dropped
      "\n"
      " \t \r\n"
      "\xE3\x80\x80\n"       // only Unicode white space
      "{\"method\":\"n/crlf\"}\r\n"
      "{\"method\":\"n/two-cr\"}\r\r\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0 not json\n"s  // not JSON: dropped
      "{\"method\":\"n/nul\"}\0\n"s);
  // A set, because the forwarded lines can reach the agent in any order. "n/two-cr" keeps one of
  // its two carriage returns.
  const std::set<std::string> forwarded = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":5,"result":{}})",
      R"({"id":6,"method":5})",
      R"([{"id":7,"method":"ping"}])",
      "5",
      R"({"method":"n/crlf"})",
      "{\"method\":\"n/two-cr\"}\r",
  };
  ASSERT_TRUE(agent.wait_for_requests(forwarded.size(), 10s));
  std::this_thread::sleep_for(300ms);  // time for any wrongly written answer to show
  std::set<std::string> seen;
  for (const auto& r : agent.requests()) seen.insert(r.body);
  EXPECT_EQ(seen, forwarded);
  // The ping hidden behind a NUL was not answered either.
  EXPECT_EQ(hook->unread_output(), "");
}

// nested(3) gives "[[[]]]", which is valid JSON nesting three levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// However deep a line nests, it is valid JSON or not; a valid one is forwarded as it came and a
// request among them is answered, by the agent or locally.
TEST_F(ToolServer, DeepLinesAreForwardedAndAnswered) {
  // 300 levels in params of a tools/call.
  const std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"a":)" + nested(300) + "}}";
  // 200000 levels; the route below cannot parse it, so it finds the id by searching the text.
  const std::string deeper = R"({"id":"d","method":"ping","params":)" + nested(200000) + "}";
  // An id nested 400 levels; the route answers it with id 1. It is only asked while the agent is
  // up.
  const std::string deep_id = R"({"id":)" + nested(400) + R"(,"method":"x"})";
  // Each round starts its own process, and the reset() at the end stops it before the files
  // change.
  for (const bool up : {true, false}) {
    SCOPED_TRACE(up ? "agent up" : "agent down");
    if (up) {
      agent_up();
      agent.on("POST", "/mcp", [](const RecordedRequest& r) {
        // Too deep for the test's own reader too, so the id is told by its text.
        const std::string id = r.body.find(R"("id":"d")") != std::string::npos ? R"("d")" : "1";
        return Reply{.status = 200, .body = R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"from":"agent"}})"};
      });
    } else {
      agent_down();
    }
    start();
    // With the agent down, a deep tools/call still gets the not-running tool result with its id 1.
    EXPECT_EQ(ask(deep_params), up ? R"({"id":1,"jsonrpc":"2.0","result":{"from":"agent"}})"
                                   : R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + kNotRunning +
                                         R"(","type":"text"}],"isError":true}})");
    EXPECT_EQ(ask(deeper), up ? R"({"id":"d","jsonrpc":"2.0","result":{"from":"agent"}})"
                              : R"({"id":"d","jsonrpc":"2.0","result":{}})");
    if (up) {
      EXPECT_EQ(ask(deep_id), R"({"id":1,"jsonrpc":"2.0","result":{"from":"agent"}})");
    }
    // A notification this deep is forwarded and not answered; a deep line that is not JSON is dropped.
    hook->write(R"({"method":"n/deep","params":)" + nested(300) + "}\n");
    hook->write(R"({"id":2,"method":"ping","params":)" + std::string(300, '[') + "}\n");
    if (up) {
      // Four bodies: deep_params, deeper, deep_id and n/deep; the unbalanced line must not be
      // among them.
      ASSERT_TRUE(agent.wait_for_requests(4, 10s));
      std::this_thread::sleep_for(300ms);  // time for any wrongly sent line to show
      const auto requests = agent.requests();
      ASSERT_EQ(requests.size(), 4u);
      std::set<std::string> seen;
      for (const auto& r : requests) seen.insert(r.body);
      EXPECT_EQ(seen, (std::set<std::string>{deep_params, deeper, deep_id,
                                             R"({"method":"n/deep","params":)" + nested(300) + "}"}));
    } else {
      // Nothing is forwarded while the agent is down, so there is only time to wait for any
      // wrongly written answer.
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(hook->unread_output(), "");
    hook.reset();
  }
}

// Agent files that never end count as unreadable: every request gets its local answer at once.
TEST_F(ToolServer, AgentFilesThatNeverEndGiveTheLocalAnswer) {
  if (through_runner()) GTEST_SKIP() << "FIFOs and devices are files of this system, not the runner's";
  const auto control = home.data_dir() / "control.json";
  const auto mcp = home.data_dir() / "mcp.json";
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"control.json a fifo", [&] { ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0); agent.write_mcp_json(home.data_dir()); }},
      {"control.json a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", control); agent.write_mcp_json(home.data_dir()); }},
      {"mcp.json a fifo", [&] { agent.write_control_json(home.data_dir()); ASSERT_EQ(::mkfifo(mcp.c_str(), 0600), 0); }},
      {"mcp.json a link to /dev/zero", [&] { agent.write_control_json(home.data_dir()); std::filesystem::create_symlink("/dev/zero", mcp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are cleared because the previous case left a FIFO or link. remove on a symlink
    // deletes the link, not /dev/zero.
    std::filesystem::remove(control);
    std::filesystem::remove(mcp);
    c.make();
    // A fresh process per case, ended by hook.reset() below.
    start();
    // The requested protocolVersion "2025-03-26" must come back, which only the local initialize
    // answer does.
    hook->write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n");
    EXPECT_EQ(hook->next_line(5s),
              R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"ostrand","version":"0.8.0"}}})");
    hook.reset();
  }
  // Neither kind of endless file led to a request.
  EXPECT_EQ(agent.request_count(), 0u);
}

TEST_F(ToolServer, ASlowRequestDoesNotHoldUpAFastOne) {
  agent_up();
  agent.on("POST", "/mcp", [](const RecordedRequest& r) {
    auto reply = echo_result(r);
    // Only the request whose body contains "slow" waits 3 s before its reply head.
    if (r.body.find("\"slow\"") != std::string::npos) reply.delay_before_head = 3s;
    return reply;
  });
  start();
  hook->write(R"({"id":"A","method":"slow"})" "\n");
  // B is sent only once A has reached the agent, so A is outstanding while B runs.
  ASSERT_TRUE(agent.wait_for_requests(1, 5s));
  const auto sent_b = std::chrono::steady_clock::now();
  hook->write(R"({"id":"B","method":"fast"})" "\n");
  EXPECT_EQ(hook->next_line(5s), R"({"id":"B","jsonrpc":"2.0","result":{"from":"agent"}})");
  // B came back well inside A's 3 s delay, so requests are not handled one at a time.
  EXPECT_LT(std::chrono::steady_clock::now() - sent_b, 1500ms);
  EXPECT_EQ(hook->next_line(10s), R"({"id":"A","jsonrpc":"2.0","result":{"from":"agent"}})");
}

TEST_F(ToolServer, ManyLargeAnswersInParallelComeOutAsWholeLines) {
  agent_up();
  // 100 KiB per answer, 64 answers: about 6.4 MiB written by concurrent requests.
  const std::string pad(100 * 1024, 'x');
  agent.on("POST", "/mcp", [&pad](const RecordedRequest& r) {
    const auto id = (*parse_json(r.body))["id"];
    return Reply{.status = 200, .body = R"({"id":)" + dump_json(id) + R"(,"jsonrpc":"2.0","result":{"pad":")" + pad + "\"}}"};
  });
  start();
  std::string burst;
  // All 64 requests go out in one write.
  for (int i = 0; i < 64; ++i) burst += R"({"id":)" + std::to_string(i) + R"(,"method":"tools/call"})" "\n";
  hook->write(burst);
  std::set<int> ids;
  for (int i = 0; i < 64; ++i) {
    const auto line = hook->next_line(20s);
    ASSERT_TRUE(line) << "after " << i << " lines";
    const auto message = parse_json(*line);
    ASSERT_TRUE(message) << line->substr(0, 80);
    // A line that parses and holds the whole pad shows no two answers were interleaved.
    EXPECT_EQ((*message)["result"]["pad"], pad);
    ids.insert((*message)["id"].get<int>());
  }
  // 64 distinct ids: every request was answered exactly once.
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(hook->unread_output(), "");
}

TEST_F(ToolServer, EndOfInputEndsTheServerAtOnceWithACallPending) {
  agent_up();
  // The agent takes requests and never replies, so the call stays pending.
  agent.set_silent(true);
  start();
  hook->write(R"({"id":1,"method":"tools/call"})" "\n");
  ASSERT_TRUE(agent.wait_for_requests(1, 5s));
  const auto closed = std::chrono::steady_clock::now();
  hook->close_stdin();
  const auto r = hook->wait(5s);
  ASSERT_TRUE(r);
  // Closing stdin must end the process within 1 s, without waiting for the pending call, and with
  // code 0 and no output.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

TEST_F(ToolServer, ALineThatIsNotUtf8EndsTheServer) {
  agent_down();
  start();
  // The ping after the bad byte is never answered: out stays empty.
  hook->write("\xFF\n" R"({"id":1,"method":"ping"})" "\n");  // standard input stays open
  const auto r = hook->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
}

TEST_F(ToolServer, AFailedWriteEndsTheServerWithCode0) {
  agent_down();
  start();
  hook->close_stdout_reader();
  // Gives the reader's close time to take effect before the answer has to be written.
  std::this_thread::sleep_for(100ms);
  hook->write(R"({"id":1,"method":"ping"})" "\n");
  const auto r = hook->wait(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  EXPECT_EQ(r->err, "");
}

TEST_F(ToolServer, EveryOutputLineIsOneJsonRpcMessage) {
  // Five requests with ids 0 to 4, plus a notification and a response that get no answer.
  const std::string session[] = {
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":5,"result":{}})",
  };
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up ? "agent up, answering over several lines" : "agent down");
    if (up) {
      agent_up();
      agent.on("POST", "/mcp", [](const RecordedRequest& r) {
        auto reply = echo_result(r);
        // The agent's answer spans several lines and ends in CRLF; each output line must still
        // parse alone as one message.
        reply.body = (*parse_json(reply.body)).dump(2) + "\r\n";  // pretty, with line breaks
        return reply;
      });
    } else {
      agent_down();
    }
    start();
    for (const auto& line : session) hook->write(line + "\n");
    std::set<int> ids;
    for (int i = 0; i < 5; ++i) {
      const auto line = hook->next_line(10s);
      ASSERT_TRUE(line);
      const auto message = parse_json(*line);
      ASSERT_TRUE(message && message->is_object()) << *line;
      EXPECT_EQ((*message)["jsonrpc"], "2.0");
      // Exactly one of result and error is present.
      EXPECT_TRUE(message->contains("result") != message->contains("error")) << *line;
      ids.insert((*message)["id"].get<int>());
    }
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3, 4}));
    // Time for a wrongly written sixth line to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(hook->unread_output(), "");
    hook.reset();
  }
}

}  // namespace
}  // namespace ostrand::hooktest
