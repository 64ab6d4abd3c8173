/*
 * Tests the native bridge helpers against exact expected strings. It also checks that the
 * page-side script defines the global and handler names that event_script and the message channel
 * depend on.
 */
#include "shell/gtk/bridge.h"

#include <gtest/gtest.h>

#include "shell/gtk/page_bridge.h"

namespace ostrand::shell::gtk {
namespace {

TEST(ShellPageUrl, JoinsTheAssetOrigin) {
  EXPECT_EQ(page_url("index.html"), "ostrand://localhost/index.html");
  EXPECT_EQ(page_url("index.html#signin"), "ostrand://localhost/index.html#signin");
  EXPECT_EQ(page_url("/index.html"), "ostrand://localhost/index.html");
  // An empty asset URL still gets the slash, giving the origin's root.
  EXPECT_EQ(page_url(""), "ostrand://localhost/");
}

// Look-alike hosts, ports, user info, other schemes and the bare origin must all be refused.
TEST(ShellIsOwnPage, OnlyOurOrigin) {
  struct Case {
    std::string uri;
    bool own;
  } cases[] = {
      {"ostrand://localhost/index.html", true},
      {"ostrand://localhost/index.html#overview", true},
      {"ostrand://localhost/", true},
      {"ostrand://localhost", false},
      {"ostrand://localhost.evil/index.html", false},
      {"ostrand://localhost:80/index.html", false},
      {"ostrand://user@localhost/index.html", false},
      {"ostrand://other/index.html", false},
      {"https://localhost/index.html", false},
      {"http://ipc.localhost/", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_own_page(c.uri), c.own);
  }
}

// Null, a number or an array for args is rejected with the command named, while absent args become
// an empty object. Anything that is not a JSON object at the top level fails before the command is
// looked at.
TEST(ShellParsePageMessage, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string command_or_error;
    Json args;
  } cases[] = {
      {R"({"cmd":"api","args":{"method":"GET","path":"/api/state"}})", true, "api",
       Json{{"method", "GET"}, {"path", "/api/state"}}},
      {R"({"cmd":"local_status"})", true, "local_status", Json::object()},
      {R"({"cmd":"x","args":{}})", true, "x", Json::object()},
      {R"({"cmd":"x","args":5})", false, "invalid arguments for command x: expected an object", {}},
      {R"({"cmd":"x","args":null})", false, "invalid arguments for command x: expected an object", {}},
      {R"({"cmd":"x","args":[1]})", false, "invalid arguments for command x: expected an object", {}},
      {R"({"args":{}})", false, "invalid message from the page: no command name", {}},
      {R"({"cmd":7})", false, "invalid message from the page: no command name", {}},
      {R"([1,2])", false, "invalid message from the page", {}},
      {"not json", false, "invalid message from the page", {}},
      {"", false, "invalid message from the page", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_page_message(c.text);
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(m->command, c.command_or_error);
      EXPECT_EQ(m->args, c.args);
    } else {
      EXPECT_EQ(m.error(), c.command_or_error);
    }
  }
}

TEST(ShellReplyText, Envelope) {
  // A null value still counts as success.
  EXPECT_EQ(reply_text(Json(nullptr)), R"({"ok":true,"value":null})");
  // A Json value prints with its keys sorted, while the envelope keeps ok before value.
  EXPECT_EQ(reply_text(Json{{"b", 1}, {"a", "x"}}), R"({"ok":true,"value":{"a":"x","b":1}})");
  EXPECT_EQ(reply_text(failure("daemon-down")), R"({"error":"daemon-down","ok":false})");
  OrderedJson record;
  record["code"] = 0;
  record["stdout"] = "o";
  record["stderr"] = "e";
  // An OrderedJson value keeps its insertion order: code, stdout, stderr.
  EXPECT_EQ(reply_text(record), R"({"ok":true,"value":{"code":0,"stdout":"o","stderr":"e"}})");
  // The byte 0xFF is not valid UTF-8 and comes out as U+FFFD, written as the bytes EF BF BD.
  EXPECT_EQ(reply_text(failure("bad \xFF")), "{\"error\":\"bad \xEF\xBF\xBD\",\"ok\":false}");
}

TEST(ShellEventScript, CallsTheDispatcher) {
  // The payload text goes through as JSON: "</script>" is left as it is, and only the quote is
  // escaped.
  EXPECT_EQ(event_script("cli-output", Json{{"line", "a</script>\"b"}, {"stream", "stdout"}}),
            R"(window.__OSTRAND__&&window.__OSTRAND__._dispatch("cli-output",{"line":"a</script>\"b","stream":"stdout"});)");
  EXPECT_EQ(event_script("cli-exit", Json{{"code", -1}}),
            R"(window.__OSTRAND__&&window.__OSTRAND__._dispatch("cli-exit",{"code":-1});)");
}

TEST(ShellPageBridgeScript, DefinesTheGlobalItDispatchesTo) {
  // These substrings tie the page script to the window.__OSTRAND__._dispatch call in event_script
  // and to the ostrand message handler.
  EXPECT_NE(page_bridge_script.find("\"__OSTRAND__\""), std::string_view::npos);
  EXPECT_NE(page_bridge_script.find("_dispatch: dispatch"), std::string_view::npos);
  EXPECT_NE(page_bridge_script.find("messageHandlers.ostrand"), std::string_view::npos);
}

}  // namespace
}  // namespace ostrand::shell::gtk
