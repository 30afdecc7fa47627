#include "keyfile/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

TEST(KeyFileName, ComposesDirIdAndSuffix) {
  struct Case {
    const char* dir;
    const char* id;
    const char* path;
  } cases[] = {
      {"out", "device-1", "out/device-1.kdb"},
      {"out", "", "out/.kdb"},
      {"/tmp/a b", ".hidden", "/tmp/a b/.hidden.kdb"},
      {"out", "0123456789abcdef0123456789abcdef", "out/0123456789abcdef0123456789abcdef.kdb"},
  };
  for (const Case& c : cases) {
    char path[64];
    ASSERT_TRUE(composeKeyFilePath(c.dir, c.id, path, sizeof path)) << c.path;
    EXPECT_STREQ(path, c.path);
    EXPECT_EQ(deviceIdOfKeyFilePath(path), c.id) << c.path;
  }
}

TEST(KeyFileName, RefusesAPathThatDoesNotFit) {
  char path[12] = "untouched";
  // "out/abc.kdb" is 11 characters: it fits 12 bytes with its terminator.
  EXPECT_TRUE(composeKeyFilePath("out", "abc", path, sizeof path));
  EXPECT_STREQ(path, "out/abc.kdb");
  EXPECT_FALSE(composeKeyFilePath("out", "abcd", path, sizeof path));
  EXPECT_STREQ(path, "");
}

TEST(KeyFileName, RecognisesKeyFilesButNotTemporaries) {
  struct Case {
    const char* name;
    bool keyFile;
  } cases[] = {
      {"a.kdb", true},   {".kdb", true},         {".a.kdb", true},  {"a.kdb.Xy12Z9", false},
      {".a.kdb.Xy12Z9", false}, {"a.kd", false}, {"kdb", false},    {"a.kdbx", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isKeyFileName(c.name), c.keyFile) << c.name;
}

TEST(KeyFileName, IdentifierOfAPathNotEndingInTheSuffixIsItsLastComponent) {
  EXPECT_EQ(deviceIdOfKeyFilePath("dir/sub/name"), "name");
  EXPECT_EQ(deviceIdOfKeyFilePath("name.kdb"), "name");
  EXPECT_EQ(deviceIdOfKeyFilePath("dir/"), "");
}

TEST(KeyFileLayout, SizesAddUp) {
  EXPECT_EQ(kKeyFileSize, 49580u);
  EXPECT_EQ(kKdbCrcCovered + 4, kKdbHeaderSize);
  EXPECT_EQ(kCaRecDeviceId, kCaRecDeviceIdSize + 4);
  EXPECT_EQ(kCaRecMinSize, kCaRecDeviceId + 2 * 12);  // two empty sections: tag, key_len, chain_size
}

}  // namespace
}  // namespace qx
