#include "common/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace ostrand {
namespace {

using namespace std::string_literals;

TEST(Json, StrictReaderRefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n[1, 2]\r\n", true},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark is not JSON
      {"", false},
      {"   ", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\":\"\xFF\"}", false},
      {"\"\\ud800\"", false},  // a lone surrogate escape
      {"{\"a\":1,\"a\":2}", true},  // duplicates are checked only on request
      {"1.0", true},
      // A NUL byte is no end of input: what follows it is trailing text.
      {"{\"a\":1}\0garbage"s, false},
      {"{}\0"s, false},
      {"\0{}"s, false},
      {"[1,\0 2]"s, false},
      {"\"a\0b\""s, false},
      {"{\"a\":1} \0"s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_json(c.in).has_value(), c.ok);
  }
}

TEST(Json, DuplicateNamesAtTheTopAreRefusedOnRequest) {
  const JsonReadOptions strict{.reject_duplicate_names = true};
  EXPECT_FALSE(parse_json(R"({"port":1,"port":2})", strict).has_value());
  EXPECT_TRUE(parse_json(R"({"port":1,"x":{"a":1,"a":2}})", strict).has_value());
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto r = parse_json(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("deeper"), std::string::npos);
  const std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  EXPECT_FALSE(parse_json(objects).has_value());
}

TEST(Json, ShallowReaderChecksEveryLevelAndKeepsTheUpperOnes) {
  const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string in;
    std::optional<std::string> value;  // written back; none: refused
    std::set<std::string> cut{};
  } cases[] = {
      {R"({"id":1,"method":"m"})", R"({"id":1,"method":"m"})"},
      {R"({"id":1,"params":)" + nest(300) + R"(,"method":"m"})", R"({"id":1,"method":"m","params":[[[]]]})", {"params"}},
      {R"({"id":"x","p":{"q":)" + nest(200000) + R"(},"v":2})", R"({"id":"x","p":{"q":[[]]},"v":2})", {"p"}},
      {nest(300), "[[[[]]]]"},  // an outer array names no member
      {R"({"a":)" + std::string(300, '[') + "}", std::nullopt},
      {R"({"a":)" + nest(300) + "} x", std::nullopt},
      {R"({"a":)" + nest(300) + "}\0"s, std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    const auto r = parse_json_shallow(c.in, 4);
    ASSERT_EQ(r.has_value(), c.value.has_value()) << (r ? dump_json(r->value) : r.error());
    if (!r) continue;
    EXPECT_EQ(dump_json(r->value), *c.value);
    EXPECT_EQ(r->cut, c.cut);
  }
  // The default cap is the strict reader's.
  const auto within = parse_json_shallow(R"({"p":)" + nest(255) + "}");
  ASSERT_TRUE(within);
  EXPECT_TRUE(within->cut.empty());
  EXPECT_TRUE(parse_json(R"({"p":)" + nest(255) + "}"));
  EXPECT_FALSE(parse_json(R"({"p":)" + nest(256) + "}"));
  EXPECT_EQ(parse_json_shallow(R"({"p":)" + nest(256) + "}")->cut, std::set<std::string>{"p"});
}

TEST(Json, ErrorTextComesFromTheReader) {
  const auto r = parse_json("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
}

TEST(Json, WritersSortMapsKeepRecordsAndNeverThrow) {
  Json map = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}};
  EXPECT_EQ(dump_json(map), R"({"alpha":{"a":1,"b":2},"zeta":1})");
  OrderedJson record;
  record["code"] = 0;
  record["stdout"] = "out";
  record["stderr"] = "";
  EXPECT_EQ(dump_json(record), R"({"code":0,"stdout":"out","stderr":""})");
  EXPECT_EQ(dump_json(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(dump_json(Json("\xC3\xA9\n")), "\"\xC3\xA9\\n\"");
}

}  // namespace
}  // namespace ostrand
