#include "keyfile/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "testutil.h"

namespace qx {
namespace {

TEST(Durable, SyncsAFileAndADirectory) {
  test::ScopedTempDir dir;
  test::writeFile("f", "data");
  const int fd = open("f", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(realFileSystem().syncData(fd), 0);
  close(fd);
  EXPECT_EQ(syncDirectory(realFileSystem(), "."), 0);
  EXPECT_EQ(syncDirectory(realFileSystem(), dir.path().c_str()), 0);
}

TEST(Durable, SaysWhyASyncFails) {
  test::ScopedTempDir dir;
  test::writeFile("f", "data");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(realFileSystem().syncData(pipeEnds[1]), EINVAL);  // nothing to put on a disk
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(realFileSystem().syncData(-1), EBADF);
  EXPECT_EQ(syncDirectory(realFileSystem(), "missing"), ENOENT);
  EXPECT_EQ(syncDirectory(realFileSystem(), "f"), ENOTDIR);
}

}  // namespace
}  // namespace qx
