#include "keyfile/check_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "testutil.h"

namespace qx {
namespace {

/// Whether another process could take dir's lock exclusively now.
bool lockable(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Each making call answers what the making would meet and leaves the
// directory as it was: "taken" stays, nothing else appears.
TEST(CheckFileSystem, AnswersWhatEachMakingWouldMeetAndMakesNothing) {
  test::ScopedTempDir dir;
  ASSERT_EQ(mkdir("d", 0755), 0);
  test::writeFile("d/taken", "x");
  test::writeFile("file", "x");
  CheckFileSystem check(realFileSystem());
  const test::DirFd d("d");
  const int file = open("file", O_PATH | O_CLOEXEC);  // a file where a directory should be
  ASSERT_GE(file, 0);
  int fd = 0;
  const struct {
    const char* name;
    std::function<int()> call;
    int answer;
  } cases[] = {
      {"mkdir", [&] { return check.mkdirAt(d, "new", 0755); }, kWouldBeMade},
      {"mkdir below a file", [&] { return check.mkdirAt(file, "new", 0755); }, ENOTDIR},
      {"create", [&] { return check.openAt(d, "new", O_WRONLY | O_CREAT | O_EXCL, 0600, &fd); }, kWouldBeMade},
      {"anonymous file", [&] { return check.openAt(d, ".", O_TMPFILE | O_WRONLY, 0600, &fd); }, kWouldBeMade},
      {"link onto a free name", [&] { return check.linkAt(AT_FDCWD, "file", d, "new", 0); }, 0},
      {"link onto a taken name", [&] { return check.linkAt(AT_FDCWD, "file", d, "taken", 0); }, EEXIST},
      {"rename over a name", [&] { return check.renameAt(d, "taken", d, "taken", 0); }, 0},
      {"rename without replacing", [&] { return check.renameAt(d, "new", d, "taken", RENAME_NOREPLACE); }, EEXIST},
      {"remove", [&] { return check.unlinkAt(d, "taken", 0); }, 0},
      {"remove a missing name", [&] { return check.unlinkAt(d, "new", 0); }, ENOENT},
      {"write", [&] { return check.writeAt(-1, "x", 1); }, 0},
      {"sync", [&] { return check.syncData(-1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fd = 0;
    EXPECT_EQ(c.call(), c.answer);
    if (fd != 0) {
      EXPECT_EQ(fd, -1);
    }
    EXPECT_EQ(test::readFile("d/taken"), "x");
    EXPECT_FALSE(test::fileExists("d/new"));
  }
  close(file);
}

// A check holds no lock: an exclusive one is only tried, a shared one never
// taken, so that no run waits on a check.
TEST(CheckFileSystem, HoldsNoLock) {
  test::ScopedTempDir dir;
  ASSERT_EQ(mkdir("d", 0755), 0);
  test::writeFile("d/taken", "x");
  CheckFileSystem check(realFileSystem());
  const int fd = open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(check.lock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(lockable("d"));
  EXPECT_EQ(check.lock(fd, LOCK_SH | LOCK_NB), 0);
  EXPECT_TRUE(lockable("d"));
  {
    const int other = open("d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_SH), 0);  // a run writing there
    EXPECT_EQ(check.lock(fd, LOCK_EX | LOCK_NB), EWOULDBLOCK);
    close(other);
  }
  close(fd);
}

}  // namespace
}  // namespace qx
