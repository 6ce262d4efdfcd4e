// Text from files and users: which bytes are UTF-8, and how a message shows
// the ones that are not, or that a terminal would act on.

#include "common/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using namespace std::string_literals;

TEST(Text, WellFormedUtf8) {
  struct Case {
    std::string text;
    bool utf8;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii\t\x01\x7f"s + '\0', true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf", true},  // up to U+10FFFF
      {"caf\xe9", false},          // Latin-1
      {"\x80", false},             // a stray continuation byte
      {"\xc3", false},             // cut short
      {"\xe2\x82", false},         // cut short
      {"\xc0\xaf", false},         // overlong '/'
      {"\xe0\x80\xaf", false},     // overlong
      {"\xf0\x80\x80\xaf", false}, // overlong
      {"\xed\xa0\x80", false},     // a surrogate
      {"\xf4\x90\x80\x80", false}, // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.utf8) << testing::PrintToString(c.text);
}

// Control characters (C0 with NUL, DEL, C1) and bytes outside UTF-8 are
// escaped byte by byte; other characters and backslashes stay, so that
// escaping twice changes nothing more.
TEST(Text, PrintableText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain, caf\xc3\xa9 \xe2\x82\xac", "plain, caf\xc3\xa9 \xe2\x82\xac"},
      {"a"s + '\0' + "b", "a\\x00b"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"tab\tline\nreturn\r", "tab\\x09line\\x0areturn\\x0d"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "2J \xc2\x80 \xc2\xa0", "\\xc2\\x9b" "2J \\xc2\\x80 \xc2\xa0"},  // C1 escaped, U+00A0 kept
      {"caf\xe9 \x9b \xc3", "caf\\xe9 \\x9b \\xc3"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"C:\\dir\\x1b", "C:\\dir\\x1b"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(printable_text(text), shown) << testing::PrintToString(text);
    EXPECT_EQ(printable_text(shown), shown);
    EXPECT_TRUE(is_utf8(shown));
  }
}

// Names keep everything but stray bytes, which become their \xNN text.
TEST(Text, Utf8Text) {
  EXPECT_EQ(utf8_text("caf\xe9 \xc3\xa9\t\x1b \xed\xa0\x80"), "caf\\xe9 \xc3\xa9\t\x1b \\xed\\xa0\\x80");
  EXPECT_EQ(utf8_text("plain \xe2\x82\xac"), "plain \xe2\x82\xac");
}

}  // namespace
}  // namespace tavrel
