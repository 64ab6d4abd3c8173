/*
 * Table tests for escape_markup and a check that refuse_nul refuses a NUL and nothing else.
 */
#include "shell/gtk/markup.h"

#include <gtest/gtest.h>

namespace ostrand::shell::gtk {
namespace {

// Escaping is applied once and without exceptions: an entity already in the input, such as &amp;,
// has its ampersand escaped again. Valid multi-byte UTF-8 comes out unchanged, and an invalid byte
// comes out replaced.
TEST(ShellEscapeMarkup, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"&amp; stays visible", "&amp;amp; stays visible"},
      {"it's \"quoted\"", "it&apos;s &quot;quoted&quot;"},
      {"Settings \xE2\x86\x92 General", "Settings \xE2\x86\x92 General"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_markup(c.in), c.out);
  }
}

TEST(ShellRefuseNul, OnlyANulIsRefused) {
  using namespace std::string_literals;
  EXPECT_TRUE(refuse_nul("", "the link"));
  // Tabs and invalid UTF-8 pass, because refuse_nul only looks for the NUL byte and does no
  // decoding.
  EXPECT_TRUE(refuse_nul("tab\there, bad \xFF byte", "the link"));
  // The s suffix builds each std::string at its full length, so the NUL and the bytes after it
  // stay in the text; a plain literal would end at the NUL.
  for (const std::string& text : {"\0"s, "a\0"s, "\0b"s, "https://evil.example\0@ostrand.dev/"s}) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(refuse_nul(text, "the link"), Result<void>(failure("the link holds a NUL character")));
  }
}

}  // namespace
}  // namespace ostrand::shell::gtk
