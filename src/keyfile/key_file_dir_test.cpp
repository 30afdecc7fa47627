/*
 * Checks makeDir's return value, its printed lines and the directories it leaves, in a temporary
 * working directory. The make helper uses the real file system; the test of a check passes its own
 * CheckFileSystem to makeDir and compares the outcome with the real one.
 */
#include "keyfile/key_file_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "keyfile/writer_test_support.h"

namespace qx {
namespace {

class MakeDirTest : public ::testing::Test {
 protected:
  int32_t make(const std::string& path) {
    // Cleared so that the printout holds the lines of the latest call alone.
    printout.clear();
    return makeDir(path.c_str(), &printout);
  }
  test::ScopedTempDir dir;
  Printout printout;
};

TEST_F(MakeDirTest, CreatesEveryLevelWithOrWithoutTrailingSlash) {
  for (const std::string path : {"a/b/c", "d/e/f/"}) {
    ASSERT_EQ(make(path), 0);
    EXPECT_EQ(allText(printout), "path = " + path + "\n");
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  ASSERT_EQ(make(dir.path() + "/g/h"), 0);  // absolute
  EXPECT_TRUE(fs::is_directory("g/h"));
  ASSERT_EQ(make("a/b/c"), 0);  // existing is fine
  EXPECT_EQ(printout.textOf(Stream::kStderr), "");
}

TEST_F(MakeDirTest, CheckMakesNothingAndFailsAsTheRealOne) {
  CheckFileSystem checkOnly(realFileSystem());
  ASSERT_EQ(makeDir("a/b/c", &printout, checkOnly), 0);
  EXPECT_EQ(allText(printout), "path = a/b/c\n");
  EXPECT_FALSE(fs::exists("a"));
  test::writeFile("plain", "x");
  printout.clear();
  ASSERT_EQ(makeDir("plain/sub", &printout, checkOnly), -1);
  // Copied now, as the next make clears the printout.
  const std::string dry = printout.textOf(Stream::kStderr);
  ASSERT_EQ(make("plain/sub"), -1);
  EXPECT_EQ(dry, printout.textOf(Stream::kStderr));
  EXPECT_EQ(dry, std::string("mkdir error %s\n: ") + std::strerror(ENOTDIR) + "\n");
}

TEST_F(MakeDirTest, ReportsADirectoryThatCannotBeMade) {
  test::writeFile("plain", "x");
  ASSERT_EQ(make("plain/sub"), -1);
  EXPECT_EQ(printout.textOf(Stream::kStderr), std::string("mkdir error %s\n: ") + std::strerror(ENOTDIR) + "\n");
}

// A relative path is made relative to the working directory, however long
// that directory's absolute name is.
TEST_F(MakeDirTest, WorksBelowAWorkingDirectoryLongerThanPathMax) {
  // Each level adds 201 bytes with its slash, so 25 levels give 5025, above Linux's PATH_MAX of
  // 4096.
  const std::string level(200, 'd');
  const int depth = 25;  // 5000+ bytes of path
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  // Results are kept and checked after the clean-up, since a failed ASSERT here would return and
  // leave the deep tree behind.
  const int32_t made = make("out/sub");
  const bool exists = fs::is_directory("out/sub");
  // Clean up relative to here: the absolute names are too long for the
  // temporary directory's own removal.
  rmdir("out/sub");
  rmdir("out");
  // rmdir takes only an empty directory, so the levels go from the deepest up, each removed from
  // its parent.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    rmdir(level.c_str());
  }
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(printout.textOf(Stream::kStderr), "");
}

}  // namespace
}  // namespace qx
