/*
 * Checks, on real directories, how a run cleans up and locks its output directory, and the wording
 * of the lines that report it. The tests fill "out" with leftovers, call OutDirLock, then compare
 * the directory's entries and probe the lock from outside. Paths are relative, so each test that
 * touches files first creates its ScopedTempDir.
 */
#include "keyfile/out_dir.h"

#include "keyfile/check_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Gives bare names in a set, so two listings compare equal whatever order the directory yields
// them in.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

/// Whether some run holds dir locked: an exclusive lock cannot be had.
bool lockedByARun(const std::string& dir) {
  // A flock belongs to the open file description, so this fresh open conflicts with a lock held
  // elsewhere in the same process. The directory must exist: a failed open would also read as
  // locked.
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

/// Another run writing in dir, for as long as it lives.
struct OtherRun {
  explicit OtherRun(const std::string& dir) : fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY)) { flock(fd, LOCK_SH); }
  ~OtherRun() { close(fd); }
  int fd;
};

void makeLeftovers() {
  fs::create_directory("out");
  // Each name ends in ".kdb." and six letters or digits; "..kdb.ABC123" is the one for an empty
  // identifier.
  for (const char* name : {".dev-1.kdb.zAiFmq", "..kdb.ABC123", ".dev-2.kdb.000000"}) {
    test::writeFile(std::string("out/") + name, "partial");
  }
  // Not temporary files of the packer, or not files: all stay.
  test::writeFile("out/dev-1.kdb", "a key file");
  // "short" has five characters, one too few for a temporary name.
  test::writeFile("out/.dev-1.kdb.short", "x");
  test::writeFile("out/.hidden", "x");
  fs::create_directory("out/.dir.kdb.ABCDEF");
  // The name fits and the target is a regular file, so only a stat that does not follow links
  // spares it.
  fs::create_symlink("dev-1.kdb", "out/.link.kdb.ABCDEF");
}

const std::set<std::string> kKept = {"dev-1.kdb", ".dev-1.kdb.short", ".hidden", ".dir.kdb.ABCDEF",
                                     ".link.kdb.ABCDEF"};

TEST(OutDir, RemovesAKilledRunsTemporaryFiles) {
  test::ScopedTempDir dir;
  makeLeftovers();
  OutDirLock lock;
  EXPECT_EQ(lock.cleanAndHold(test::DirFd("out")), 3u);
  EXPECT_EQ(entries("out"), kKept);
  EXPECT_TRUE(lockedByARun("out"));
  EXPECT_EQ(lock.cleanAndHold(test::DirFd("out")), 0u);  // once per run
}

// A check counts what the real run's start would remove, and removes,
// holds and changes nothing.
TEST(OutDir, CountsWhatARunWouldRemove) {
  test::ScopedTempDir dir;
  CheckFileSystem checkOnly(realFileSystem());
  // A new lock value per call, since one that already holds the directory returns 0 without
  // scanning.
  const auto wouldRemove = [&] { return OutDirLock(checkOnly).cleanAndHold(test::DirFd("out")); };
  EXPECT_EQ(wouldRemove(), 0u);  // missing
  makeLeftovers();
  const std::set<std::string> before = entries("out");
  {
    OutDirLock checking(checkOnly);
    EXPECT_EQ(checking.cleanAndHold(test::DirFd("out")), 3u);
    EXPECT_FALSE(lockedByARun("out"));  // no lock held while the check runs
  }
  EXPECT_EQ(entries("out"), before);
  {
    OtherRun other("out");
    EXPECT_EQ(wouldRemove(), 0u);  // the real run would leave them too
  }
  OutDirLock lock;
  EXPECT_EQ(lock.cleanAndHold(test::DirFd("out")), 3u);
}

TEST(OutDir, LeavesThemWhileAnotherRunWrites) {
  test::ScopedTempDir dir;
  makeLeftovers();
  const std::set<std::string> before = entries("out");
  OtherRun other("out");
  OutDirLock lock;
  EXPECT_EQ(lock.cleanAndHold(test::DirFd("out")), 0u);
  EXPECT_EQ(entries("out"), before);
  // Shared locks coexist, so the run still gets its own after the exclusive try fails.
  EXPECT_TRUE(lock.held());
}

TEST(OutDir, AMissingDirectoryIsHeldOnceMade) {
  test::ScopedTempDir dir;
  OutDirLock lock;
  EXPECT_EQ(lock.cleanAndHold(test::DirFd("out")), 0u);
  EXPECT_FALSE(lock.held());
  fs::create_directory("out");
  lock.hold(test::DirFd("out"));
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(lockedByARun("out"));

  // O_DIRECTORY makes the open fail on a regular file, so nothing is held.
  test::writeFile("file", "not a directory");
  OutDirLock onAFile;
  EXPECT_EQ(onAFile.cleanAndHold(test::DirFd("file")), 0u);
  EXPECT_FALSE(onAFile.held());
}

TEST(OutDir, TheLockEndsWithTheValue) {
  test::ScopedTempDir dir;
  fs::create_directory("out");
  {
    OutDirLock lock;
    lock.cleanAndHold(test::DirFd("out"));
    EXPECT_TRUE(lockedByARun("out"));
  }
  EXPECT_FALSE(lockedByARun("out"));
}

TEST(OutDir, Message) {
  EXPECT_EQ(removedTempFilesLine(3, "out"), "qxpacker: removed 3 temporary files left in out by an interrupted run\n");
  EXPECT_EQ(removedTempFilesLine(1, "out"), "qxpacker: removed 1 temporary file left in out by an interrupted run\n");
  EXPECT_EQ(wouldRemoveTempFilesLine(2, "out"),
            "qxpacker: 2 temporary files left in out by an interrupted run would be removed\n");
  // The line break in the name is escaped, which keeps the message on one line.
  EXPECT_EQ(wouldRemoveTempFilesLine(1, "o\nut"),
            "qxpacker: 1 temporary file left in o\\x0aut by an interrupted run would be removed\n");
}

}  // namespace
}  // namespace qx
