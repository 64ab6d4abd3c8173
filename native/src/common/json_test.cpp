/*
 * Tests the JSON readers and writers declared in json.h on inputs they must accept or refuse. It
 * covers the strict reader's framing, duplicate-name and depth rules, the shallow reader's cut-off
 * and its list of cut members, and the writers' key order and UTF-8 repair. The streaming sorted
 * writer must match dump_json(parse_json(...)) byte for byte, on fixed inputs and on randomly
 * generated and damaged ones.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <functional>
#include <random>

namespace ostrand {
namespace {

using namespace std::string_literals;

TEST(Json, StrictReaderRefusesWhatIsNotOneJsonValue) {
  struct Case {
    // Cases that hold a NUL use the s suffix so the std::string keeps every byte; built from a
    // plain literal, the text would stop at the NUL and could be valid JSON.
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
  // Without the option the later duplicate wins, so "a" reads as 2.
  EXPECT_EQ((*parse_json(R"({"a":1,"a":2})"))["a"], 2);
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
  // 100000 levels is far past the default cap of 256, so the reader must answer with an error
  // mentioning "deeper"; 200 levels stays under the cap and is read.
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
    // Every case uses a cap of 4. In the second case the outer object is level 1, so "params"
    // keeps three arrays, written as [[[]]] with the innermost one emptied, and the keys come out
    // sorted as id, method, params.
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
  // The invalid byte is written as U+FFFD, whose UTF-8 is EF BF BD.
  EXPECT_EQ(dump_json(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // Valid non-ASCII text passes through unescaped; only the newline is escaped.
  EXPECT_EQ(dump_json(Json("\xC3\xA9\n")), "\"\xC3\xA9\\n\"");
}

// The sorted writer must agree with the Json path byte for byte, and fail where it fails.
void expect_sorted_writer_agrees(const std::string& in) {
  const auto parsed = parse_json(in);
  // Starting from a non-empty string checks that the writer appends rather than replaces, and that
  // a failure leaves the earlier content as it was.
  std::string out = "prefix";
  const bool ok = append_sorted_json(in, out);
  ASSERT_EQ(ok, parsed.has_value()) << "input: " << in;
  if (ok) EXPECT_EQ(out, "prefix" + dump_json(*parsed)) << "input: " << in;
  else EXPECT_EQ(out, "prefix") << "input: " << in;
}

TEST(Json, SortedWriterAgreesWithTheJsonPath) {
  const std::string cases[] = {
      R"({"b":1,"a":{"d":[1,2,{"z":null,"y":true}],"c":false}})",
      R"({"a":1,"a":2,"b":3,"a":4})",
      R"({"\u0061":1,"a":2,"\u00e9":3,"é":4,"\ud83d\ude00":5,"":6})",
      R"(["\"\\\/\b\f\n\r\t","\u0000\u0001\u001f\u007f\u0020","\u2028 \uFFFF \uD83D\uDE80"])",
      "[\"\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \x7F\"]",
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,18446744073709551615])",
      R"([18446744073709551616,-9223372036854775809,1.0,-0.0,0.1,1e5,1E+5,2.5e-3,1e400,-1e400,123456789012345678901234567890])",
      " \t\r\n{} \n", "[]", "\"s\"", "12", "true", "null", "false",
      "", " ", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[+1]",
      "[tru]", "[nul]", "[True]", "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"a\tb\"", "\"\x01\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE6\x97\"",
      "\xEF\xBB\xBF{}", "{} x", "{}{}", "[1] 2", "\"unterminated", "[\"a\" \"b\"]",
      std::string(256, '[') + std::string(256, ']'), std::string(257, '[') + std::string(257, ']'),
      "{\"k\":" + std::string(255, '[') + std::string(255, ']') + "}",
  };
  // The cases cover duplicate keys and escaped keys that sort among plain ones, integers at and
  // past the 64-bit limits, out-of-range floats, escapes and raw UTF-8, malformed syntax, invalid
  // UTF-8, and nesting at 256 and 257 levels.
  for (const auto& in : cases) expect_sorted_writer_agrees(in);

  const std::string nul_inside = std::string("{\"a\":1}") + '\0' + "garbage";
  std::string out;
  EXPECT_FALSE(append_sorted_json(nul_inside, out)) << "a NUL is no end of the text";
  // The two failures above leave out empty, so after the object-only success it holds just the
  // sorted object.
  EXPECT_FALSE(append_sorted_json("[1]", out, true));
  EXPECT_TRUE(append_sorted_json("{\"b\":1,\"a\":2}", out, true));
  EXPECT_EQ(out, R"({"a":2,"b":1})");
}

TEST(Json, SortedWriterAgreesOnGeneratedDocuments) {
  // Random documents, and random damage to them: both paths must take the same view of each.
  std::mt19937 rng(20261215);
  const std::string atoms[] = {"0", "-0", "7", "-12", "3.25", "1e3", "-2E-2", "18446744073709551616", "true", "false",
                               "null", "\"\"", "\"x\"", "\"\\n\"", "\"\\u00e9\"", "\"\\ud83d\\ude00\"", "\"\xC3\xA9\"",
                               "\"\\u0000\"", "\"\\\"\""};
  const std::string keys[] = {"\"a\"", "\"b\"", "\"\\u0062\"", "\"\"", "\"\xC3\xA9\"", "\"ab\"", "\"B\""};
  // pick 0 gives an atom, 1 an array, and 2 or 3 an object, each container holding zero to three
  // children. Past depth 4 only atoms are chosen, so documents stay far under the depth cap.
  const std::function<std::string(int)> doc = [&](int depth) -> std::string {
    const auto pick = rng() % 4;
    if (depth > 4 || pick == 0) return atoms[rng() % std::size(atoms)];
    std::string s = pick == 1 ? "[" : "{";
    const auto n = rng() % 4;
    for (unsigned i = 0; i < n; ++i) {
      // An occasional " , " puts white space between elements.
      if (i) s += rng() % 8 == 0 ? " , " : ",";
      if (pick != 1) s += keys[rng() % std::size(keys)] + ":";
      s += doc(depth + 1);
    }
    return s + (pick == 1 ? "]" : "}");
  };
  // Damage bytes are structural characters, escape and number characters, a control byte and a
  // lone UTF-8 lead byte, so one change can break the syntax, an escape, a number or the encoding.
  const std::string damage = "{}[],:\"\\ 0e-.\x01\xC3";
  // The fixed seed gives every run the same documents. Odd iterations get one byte replaced or
  // deleted; even ones are tested intact.
  for (int i = 0; i < 3000; ++i) {
    std::string in = doc(0);
    if (i % 2 && !in.empty()) {
      const auto at = rng() % in.size();
      if (rng() % 2) in[at] = damage[rng() % damage.size()];
      else in.erase(at, 1);
    }
    expect_sorted_writer_agrees(in);
  }
}

}  // namespace
}  // namespace ostrand
