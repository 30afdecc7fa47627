#include "keybox/text_lines.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qx {
namespace {

// strTrim keeps the trim rule that the reader applies to every line of element text.
TEST(StrTrimTest, TrimsSpacesAndTabsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \tabc def\t  ", "abc def"}, {"abc", "abc"},         {" \t \t", ""},
      {"", ""},                       {"\r\n  x  \n", "\r\n  x  \n"}, {"\t-----END-----\r", "-----END-----\r"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", c.in);
    EXPECT_EQ(strTrim(buffer), buffer);
    EXPECT_STREQ(buffer, c.out) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace qx
