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
  EXPECT_EQ(noKeyboxWarning("batch1.xml"), "Warning: data file batch1.xml holds no keybox\n");
  EXPECT_EQ(noKeyboxWarning("new\nline.xml"), "Warning: data file new\\x0aline.xml holds no keybox\n");
}

TEST(DataFileMessages, KeyboxWarningsShowTheIdentifierEscaped) {
  EXPECT_EQ(keyboxWarningLine("dev-1", "has no rsa key"), "Warning: keybox \"dev-1\" has no rsa key\n");
  EXPECT_EQ(keyboxWarningLine("a\rb", "has no rsa key"), "Warning: keybox \"a\\x0db\" has no rsa key\n");
}

TEST(DataFileMessages, KeyFileNotWrittenShowsIdentifierAndPathEscaped) {
  EXPECT_EQ(keyFileNotWrittenLine("a\rb", "out/a\rb.kdb", "Is a directory"),
            "Error: keybox \"a\\x0db\" not written: cannot write out/a\\x0db.kdb: Is a directory\n");
}

}  // namespace
}  // namespace qx
