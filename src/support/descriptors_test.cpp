#include "support/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx {
namespace {

TEST(Descriptors, FreeCountsTheOpenOnes) {
  const size_t before = descriptorsFree();
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t during = descriptorsFree();
  close(fd);
  if (before == SIZE_MAX) GTEST_SKIP() << "no descriptor limit to count against";
  EXPECT_EQ(during + 1, before);
  EXPECT_EQ(descriptorsFree(), before);
}

// In a child, whose limits the test may change: the soft limit rises to the
// hard one, and a limit of 24 leaves 24 less those open.
TEST(Descriptors, RaiseTakesTheHardLimit) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit low = {20, 24};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    if (!raiseDescriptorLimit()) _exit(11);
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 24) _exit(12);
    int open = 0;
    for (int fd = 0; fd < 4096; ++fd) open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    _exit(descriptorsFree() == (open < 24 ? static_cast<size_t>(24 - open) : 0) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot set, 11: not raised, 12: not the hard limit, 13: wrong count";
}

TEST(Descriptors, ResourceErrors) {
  for (int err : {EMFILE, ENFILE, ENOSPC, EDQUOT}) EXPECT_TRUE(isResourceError(err)) << err;
  for (int err : {0, EISDIR, EACCES, EIO, EFBIG, EROFS}) EXPECT_FALSE(isResourceError(err)) << err;
}

}  // namespace
}  // namespace qx
