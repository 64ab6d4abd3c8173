#include "common/text.h"

#include <gtest/gtest.h>

namespace ostrand {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // An overlong lead byte is never a prefix, so each byte is its own subpart.
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A truncated but valid prefix is one subpart.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98" "x", "\xEF\xBF\xBD" "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Text, TrimAndSplitUseUnicodeWhiteSpace) {
  struct Case {
    std::string in, trimmed;
    std::vector<std::string> pieces;
  } cases[] = {
      {"  a b  ", "a b", {"a", "b"}},
      {"\t\r\n x \x0B\x0C", "x", {"x"}},
      {"\xC2\x85" "a\xC2\xA0" "b\xE3\x80\x80", "a\xC2\xA0" "b", {"a", "b"}},
      {"\xE2\x80\x80" "a\xE2\x80\x8A" "b\xE2\x80\xA8\xE2\x80\xA9", "a\xE2\x80\x8A" "b", {"a", "b"}},
      {"\xE1\x9A\x80" "a\xE2\x80\xAF" "b\xE2\x81\x9F", "a\xE2\x80\xAF" "b", {"a", "b"}},
      // U+FEFF and U+200B are not white space.
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a", {"\xEF\xBB\xBF" "a"}},
      {"\xE2\x80\x8B", "\xE2\x80\x8B", {"\xE2\x80\x8B"}},
      // Invalid bytes are kept, never taken for white space.
      {" \xFF ", "\xFF", {"\xFF"}},
      {" \xA0", "\xA0", {"\xA0"}},
      {"   ", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(trim_white_space(c.in), c.trimmed);
    std::vector<std::string> got;
    for (auto p : split_white_space(c.in)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces);
  }
}

TEST(Text, ControlCharacters) {
  EXPECT_FALSE(has_control_char("Bearer abc"));
  for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\tb", "a\x7f" "b", "\x1b"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_TRUE(has_control_char(bad));
  }
}

}  // namespace
}  // namespace ostrand
