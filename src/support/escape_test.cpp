#include "support/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(Escape, ControlCharacters) {
  struct Case {
    std::string text;
    size_t at;
    size_t length;
  };
  const Case cases[] = {
      {std::string("\0", 1), 0, 1}, {"\t", 0, 1},  {"\n", 0, 1},       {"\x1f", 0, 1},
      {"\x7f", 0, 1},               {" ", 0, 0},   {"~", 0, 0},        {"\xc2\x80", 0, 2},
      {"\xc2\x9f", 0, 2},           {"\xc2\xa0", 0, 0},  // U+00A0 is printable
      {"\xc2", 0, 0},               // cut: not a control, and not UTF-8 either
      {"a\xc2\x85", 1, 2},          {"a", 1, 0},   // past the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controlCharLength(c.text, c.at), c.length) << testing::PrintToString(c.text) << " at " << c.at;
  }
}

TEST(Escape, Utf8CharLength) {
  const struct {
    std::string text;
    size_t at;
    size_t length;
  } cases[] = {
      {"a", 0, 1},
      {"\xc3\xa4", 0, 2},
      {"\xe2\x82\xac", 0, 3},
      {"\xf0\x9f\x94\x91", 0, 4},
      {"\xc3", 0, 0},                // cut
      {"\xe2\x82", 0, 0},
      {"\x80", 0, 0},                // a lone continuation byte
      {"\xc0\xaf", 0, 0},            // overlong
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},        // a surrogate
      {"\xf4\x90\x80\x80", 0, 0},    // above U+10FFFF
      {"\xf0\x9f\x94" "a", 0, 0},
      {"a\xc3\xa4", 1, 2},
      {"a", 1, 0},                    // past the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8CharLength(c.text, c.at), c.length) << testing::PrintToString(c.text) << " at " << c.at;
  }
}

// Each text as a message line shows it, and in ASCII only, as qxinspect
// does: the same escapes, and UTF-8 characters by their bytes too.
TEST(Escape, ShowsOnlyPrintableUtf8OrAscii) {
  const struct {
    std::string text;
    std::string shown;
    std::string ascii;
  } cases[] = {
      {"qx-example-0001", "qx-example-0001", "qx-example-0001"},
      {"", "", ""},
      {"a\nb", "a\\x0ab", "a\\x0ab"},
      {"a\r\tb", "a\\x0d\\x09b", "a\\x0d\\x09b"},
      {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"nel\xc2\x85", "nel\\xc2\\x85", "nel\\xc2\\x85"},  // C1 controls in UTF-8
      {"csi\xc2\x9b", "csi\\xc2\\x9b", "csi\\xc2\\x9b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},  // so that "\x0a" typed as text stays apart
      {"Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x94\x91", "Ger\xc3\xa4t \xe2\x82\xac \xf0\x9f\x94\x91",
       "Ger\\xc3\\xa4t \\xe2\\x82\\xac \\xf0\\x9f\\x94\\x91"},
      {"lone\x9b", "lone\\x9b", "lone\\x9b"},  // C1 to a Latin-1 terminal
      {"cut\xe2\x82", "cut\\xe2\\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "surrogate\\xed\\xa0\\x80"},
      {"too high\xf4\x90\x80\x80", "too high\\xf4\\x90\\x80\\x80", "too high\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
      {std::string("nul\0", 4), "nul\\x00", "nul\\x00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlChars(c.text), c.shown) << testing::PrintToString(c.text);
    EXPECT_EQ(escapeToAscii(c.text), c.ascii) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace qx
