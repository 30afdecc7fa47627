#include "support/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace qx {
namespace {

/// One path and what opening it gives: the first bytes read, or the reason.
struct OpenCase {
  const char* path;
  const char* content;  // null: refused with `reason`
  const char* reason;
};

TEST(OpenRegularFile, OnlyRegularFilesOpenAndNothingElseBlocks) {
  test::ScopedTempDir dir;
  test::writeFile("file", "bytes");
  ASSERT_EQ(symlink("file", "link"), 0);
  ASSERT_EQ(mkdir("dir", 0700), 0);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);  // no writer: an ordinary open would wait for one
  ASSERT_EQ(symlink("fifo", "link-to-fifo"), 0);
  const OpenCase cases[] = {
      {"file", "bytes", nullptr},
      {"link", "bytes", nullptr},
      {"dir", nullptr, "Is a directory"},
      {"fifo", nullptr, "not a regular file"},
      {"link-to-fifo", nullptr, "not a regular file"},
      {"/dev/null", nullptr, "not a regular file"},
      {"missing", nullptr, "No such file or directory"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    const int fd = openRegularFile(c.path, &error);
    if (c.content == nullptr) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(error, c.reason);
      continue;
    }
    ASSERT_GE(fd, 0) << error;
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), static_cast<ssize_t>(std::string(c.content).size()));
    EXPECT_STREQ(buf, c.content);
    close(fd);
  }
}

}  // namespace
}  // namespace qx
