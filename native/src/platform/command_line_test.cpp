/*
 * Checks Windows argument quoting against expected strings, and checks how whole command lines are
 * joined.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace ostrand::platform {
namespace {

TEST(WindowsCommandLine, QuotesEachArgumentSoItParsesBackUnchanged) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"v\vtab", "\"v\vtab\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(")", R"("\"")"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // bare: backslashes are literal outside quotation marks
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(end\\ )", R"("end\\ ")"},
      {"x \\\\", R"("x \\\\")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"-flag=va lue", R"("-flag=va lue")"},
  };
  // One backslash before a quotation mark becomes three: two for itself and one escaping the mark.
  // Backslashes elsewhere stay single.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted);
  }
}

TEST(WindowsCommandLine, PutsTheProgramInQuotationMarksAndSeparatesBySingleBlanks) {
  EXPECT_EQ(windows_command_line({R"(C:\Program Files\node.exe)"}), R"("C:\Program Files\node.exe")");
  // The empty argument becomes a pair of quotation marks, and q" ends with an escaped mark before
  // the closing one.
  EXPECT_EQ(windows_command_line({R"(C:\n\node.exe)", "entry.mjs", "", "ai set", R"(q")"}),
            R"("C:\n\node.exe" entry.mjs "" "ai set" "q\"")");
  // No arguments give an empty line, not a pair of quotation marks.
  EXPECT_EQ(windows_command_line({}), "");
}

}  // namespace
}  // namespace ostrand::platform
