#include "cli/existing_key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "keyfile/header.h"
#include "testutil.h"

namespace qx {
namespace {

/// A whole key file's bytes: a header whose record digest is `digest`'s
/// byte over and over, and a record of zeros.
std::string keyFileBytes(uint8_t digest) {
  KeyFileImage image{};
  std::tm local{};
  local.tm_year = 127;
  local.tm_mday = 3;
  uint8_t sha[kSha256Size];
  std::memset(sha, digest, sizeof sha);
  const uint8_t runKey[kRunKeySize] = {1, 2, 3};
  fillKdbHeader(local, sha, runKey, 100000, &image.header);
  return std::string(reinterpret_cast<const char*>(&image), sizeof image);
}

// What a resumed run finds at a key file's name: only a whole key file is
// present, with its header's digest; anything else says what it is, and
// nothing blocks or is followed.
TEST(ExistingKeyFileTest, OnlyAWholeKeyFileIsPresent) {
  test::ScopedTempDir dir;
  test::writeFile("whole.kdb", keyFileBytes(0xab));
  test::writeFile("short.kdb", keyFileBytes(0xab).substr(0, 100));
  std::string badCrc = keyFileBytes(0xab);
  badCrc[30] ^= 1;  // inside the digest the CRC covers
  test::writeFile("crc.kdb", badCrc);
  ASSERT_EQ(symlink("whole.kdb", "link.kdb"), 0);
  ASSERT_EQ(mkfifo("fifo.kdb", 0600), 0);
  std::filesystem::create_directory("dir.kdb");
  const struct {
    const char* name;
    ExistingKeyFile::Kind kind;
    const char* problem;
  } cases[] = {
      {"none.kdb", ExistingKeyFile::Kind::kNone, ""},
      {"whole.kdb", ExistingKeyFile::Kind::kKeyFile, ""},
      {"short.kdb", ExistingKeyFile::Kind::kNotAKeyFile, "is 100 bytes, not a key file's 49580"},
      {"crc.kdb", ExistingKeyFile::Kind::kNotAKeyFile, "has no valid key file header"},
      {"link.kdb", ExistingKeyFile::Kind::kNotAKeyFile, "is a symbolic link"},
      {"fifo.kdb", ExistingKeyFile::Kind::kNotAKeyFile, "is not a regular file"},
      {"dir.kdb", ExistingKeyFile::Kind::kNotAKeyFile, "is not a regular file"},
  };
  const int dirFd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExistingKeyFile found = lookAtExistingKeyFile(dirFd, c.name);
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(found.problem, c.problem);
    if (c.kind == ExistingKeyFile::Kind::kKeyFile) {
      for (uint8_t byte : found.recordSha256) EXPECT_EQ(byte, 0xab);
    }
  }
  close(dirFd);
}

}  // namespace
}  // namespace qx
