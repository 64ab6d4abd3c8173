#include "shell/gtk/markup.h"

#include <gtest/gtest.h>

namespace ostrand::shell::gtk {
namespace {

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

}  // namespace
}  // namespace ostrand::shell::gtk
