/*
 * Table tests for the argument readers check each accepted value and the exact failure text for
 * absent keys and wrong JSON types. A further test covers App's per-type managed state. Every case
 * builds an Invocation whose command is open_url, so each expected failure names that command.
 */
#include "shell/args.h"

#include <gtest/gtest.h>

namespace ostrand::shell {
namespace {

// The readers look only at command and args; the other two fields are fixed for every case.
Invocation call(Json args) { return Invocation{"open_url", std::move(args), "main", nullptr}; }

// Null and a number both fail as invalid, while the empty string is a valid text. Keys are
// case-sensitive, so "URL" leaves "url" missing.
TEST(ShellArgText, Table) {
  struct Case {
    Json args;
    Result<std::string> want;
  } cases[] = {
      {Json{{"url", "https://x"}}, std::string("https://x")},
      {Json{{"url", ""}}, std::string("")},
      {Json::object(), failure("missing argument \"url\" for command open_url")},
      {Json{{"url", nullptr}}, failure("invalid argument \"url\" for command open_url: expected a text")},
      {Json{{"url", 5}}, failure("invalid argument \"url\" for command open_url: expected a text")},
      {Json{{"URL", "x"}}, failure("missing argument \"url\" for command open_url")},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the arguments' JSON to any failure in this iteration, which identifies the
    // failing row.
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(arg_text(call(c.args), "url"), c.want);
  }
}

// Only JSON booleans count: the string "true" and the number 1 are both rejected.
TEST(ShellArgBool, Table) {
  struct Case {
    Json args;
    Result<bool> want;
  } cases[] = {
      {Json{{"enabled", true}}, true},
      {Json{{"enabled", false}}, false},
      {Json{{"enabled", "true"}}, failure("invalid argument \"enabled\" for command open_url: expected true or false")},
      {Json{{"enabled", 1}}, failure("invalid argument \"enabled\" for command open_url: expected true or false")},
      {Json::object(), failure("missing argument \"enabled\" for command open_url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(arg_bool(call(c.args), "enabled"), c.want);
  }
}

// Null is rejected as not a list, and an empty array gives an empty list rather than a failure.
TEST(ShellArgTextList, Table) {
  using List = std::vector<std::string>;
  const std::string wrong = "invalid argument \"args\" for command open_url: expected a list of texts";
  struct Case {
    Json args;
    Result<List> want;
  } cases[] = {
      {Json{{"args", Json::array({"daemon", "start"})}}, List{"daemon", "start"}},
      {Json{{"args", Json::array()}}, List{}},
      {Json{{"args", Json::array({"a", 1})}}, failure(wrong)},
      {Json{{"args", "daemon"}}, failure(wrong)},
      {Json{{"args", nullptr}}, failure(wrong)},
      {Json::object(), failure("missing argument \"args\" for command open_url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(arg_text_list(call(c.args), "args"), c.want);
  }
}

// Absent and null both give no value, while an empty string is kept as a present, empty text.
TEST(ShellArgOptionalText, Table) {
  using Opt = std::optional<std::string>;
  struct Case {
    Json args;
    Result<Opt> want;
  } cases[] = {
      {Json::object(), Opt()},
      {Json{{"start", nullptr}}, Opt()},
      {Json{{"start", ""}}, Opt("")},
      {Json{{"start", "/home/u"}}, Opt("/home/u")},
      {Json{{"start", 3}}, failure("invalid argument \"start\" for command open_url: expected a text or null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(arg_optional_text(call(c.args), "start"), c.want);
  }
}

// Any non-null value comes back as it is, including false.
TEST(ShellArgOptionalJson, Table) {
  EXPECT_EQ(arg_optional_json(call(Json::object()), "body"), std::nullopt);
  EXPECT_EQ(arg_optional_json(call(Json{{"body", nullptr}}), "body"), std::nullopt);
  EXPECT_EQ(arg_optional_json(call(Json{{"body", Json{{"a", 1}}}}), "body"), Json({{"a", 1}}));
  EXPECT_EQ(arg_optional_json(call(Json{{"body", false}}), "body"), Json(false));
}

// Bare gives each overridden App method an inert body, so the test can build an App and use only
// its state store.
TEST(ShellManagedState, OnePerTypeFoundFromAnywhere) {
  struct Counter {
    int value = 0;
  };
  struct Other {};
  class Bare : public App {
   public:
    void post(std::function<void()>) override {}
    void exit(int) override {}
    std::shared_ptr<Window> window(const std::string&) override { return nullptr; }
    Result<std::shared_ptr<Window>> create_window(const WindowSpec&) override { return failure("no"); }
    Result<std::shared_ptr<TrayIcon>> create_tray_icon(const TrayIconSpec&) override { return failure("no"); }
    std::shared_ptr<TrayIcon> tray_icon(const std::string&) override { return nullptr; }
    void emit(const std::string&, const Json&) override {}
    void notify(const std::string&, const std::string&, NotifyDone) override {}
    Result<void> open_url(const std::string&) override { return {}; }
    void pick_folder(std::optional<std::filesystem::path>,
                     std::function<void(std::optional<std::filesystem::path>)>) override {}
    Result<void> autostart_enable() override { return {}; }
    Result<void> autostart_disable() override { return {}; }
    Result<bool> autostart_is_enabled() override { return false; }
    std::optional<std::filesystem::path> config_dir() override { return std::nullopt; }
  } app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{3})));
  // A second manage of the same type returns false and keeps the first object, so the value read
  // below stays 3.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{9})));
  EXPECT_EQ(app.state<Counter>().value, 3);
  EXPECT_EQ(app.try_state<Other>(), nullptr);
  // EXPECT_EXIT runs the lookup in a child process, which must exit with code 70 and print the
  // quoted text on stderr.
  EXPECT_EXIT(app.state<Other>(), testing::ExitedWithCode(70), "state looked up before it was managed");
}

}  // namespace
}  // namespace ostrand::shell
