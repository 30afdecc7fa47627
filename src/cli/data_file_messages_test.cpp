#include "cli/data_file_messages.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(DataFileMessages, NameTheFileAndKeepTheParsersText) {
  EXPECT_EQ(xmlErrorLine("batch1.xml", "not well-formed (invalid token)", 3),
            "batch1.xml: not well-formed (invalid token) at line 3 \n");
  EXPECT_EQ(xmlErrorLine("a\nb.xml", "token over 1048576 bytes", 1), "a\\x0ab.xml: token over 1048576 bytes at line 1 \n");
  EXPECT_EQ(countMismatchLine("batch1.xml", 3, 2), "Error: data file batch1.xml declares 3 keyboxes and holds 2\n");
  EXPECT_EQ(countMismatchLine("batch1.xml", 1, 0), "Error: data file batch1.xml declares 1 keybox and holds 0\n");
}

}  // namespace
}  // namespace qx
