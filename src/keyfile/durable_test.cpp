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
  EXPECT_EQ(syncFileData(fd), 0);
  close(fd);
  EXPECT_EQ(syncDirectory("."), 0);
  EXPECT_EQ(syncDirectory(dir.path().c_str()), 0);
}

TEST(Durable, SaysWhyASyncFails) {
  test::ScopedTempDir dir;
  test::writeFile("f", "data");
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(syncFileData(pipeEnds[1]), EINVAL);  // nothing to put on a disk
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  EXPECT_EQ(syncFileData(-1), EBADF);
  EXPECT_EQ(syncDirectory("missing"), ENOENT);
  EXPECT_EQ(syncDirectory("f"), ENOTDIR);
}

}  // namespace
}  // namespace qx
