/*
 * Runs walkDir on real directory trees and checks where the returned descriptor leads, which errno
 * comes back when there is none, and what was left on the disk. Relative names work because
 * ScopedTempDir makes its directory the working directory, so it has to be constructed before a
 * tree is built. A table covers names and links of the runner's own; separate tests cover another
 * user's link, which takes root to set up, and a CheckFileSystem, which must make nothing.
 */
#include "keyfile/dir_walk.h"

#include "keyfile/check_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

/// Whether fd is the directory at path.
bool isDir(int fd, const std::string& path) {
  // Device and inode together identify a directory, so different spellings of one compare equal;
  // stat follows links in path.
  struct stat a, b;
  return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct WalkCase {
  const char* name;
  std::function<void()> setUp;
  // "ABSOLUTE" stands for real/sub below the temporary directory, whose name is not known yet when
  // the table is built.
  std::string path;
  bool make;
  std::string lands;  // the directory the walk opens; "" for none
  int err;            // when none
  const char* mustNotExist = nullptr;  // what the walk must not have made
};

class WalkDirTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkDirTest, OpensWhatTheNameLeadsToAndMakesNothingThroughALink) {
  const WalkCase& c = GetParam();
  test::ScopedTempDir dir;
  fs::create_directories("real/sub");
  if (c.setUp) c.setUp();
  const std::string path = c.path == "ABSOLUTE" ? dir.path() + "/real/sub" : c.path;
  const DirWalk walk = walkDir(realFileSystem(), path, c.make);
  if (c.lands.empty()) {
    EXPECT_EQ(walk.fd, -1);
    EXPECT_EQ(walk.err, c.err) << std::strerror(walk.err);
  } else {
    EXPECT_TRUE(isDir(walk.fd, c.lands)) << walk.err;
  }
  if (c.mustNotExist != nullptr) {
    // symlink_status looks at the name itself, so even a dangling link left there would count as
    // made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.mustNotExist))) << c.mustNotExist;
  }
  // Each link in the table is made by the runner, so none may be reported as foreign.
  EXPECT_TRUE(walk.foreignLink.empty());
  if (walk.fd >= 0) close(walk.fd);
}

// In OwnLinkChain, two leads to one/sub and one to real, so the walk lands in real/sub. In
// BelowADanglingLink, make is set and out/batch is missing, yet the walk gives ENOENT and
// real/nowhere stays absent.
INSTANTIATE_TEST_SUITE_P(
    Names, WalkDirTest,
    ::testing::Values(
        WalkCase{"Plain", {}, "real/sub", false, "real/sub", 0},
        WalkCase{"TrailingAndDoubledSlashes", {}, "real//sub/", false, "real/sub", 0},
        WalkCase{"Absolute", {}, "ABSOLUTE", false, "real/sub", 0},
        WalkCase{"DotDot", {}, "real/sub/../sub", false, "real/sub", 0},
        WalkCase{"MissingIsMadeWithMake", {}, "real/a/b", true, "real/a/b", 0},
        WalkCase{"MissingWithoutMake", {}, "real/a", false, "", ENOENT, "real/a"},
        WalkCase{"OwnLinkChain", [] { fs::create_directory_symlink("real", "one"), fs::create_symlink("one/sub", "two"); },
                 "two", false, "real/sub", 0},
        WalkCase{"AbsoluteTarget", [] { fs::create_directory_symlink(fs::absolute("real/sub"), "abs"); }, "abs", false,
                 "real/sub", 0},
        // A dangling link is never made at its target, not even with make.
        WalkCase{"DanglingLink", [] { fs::create_symlink("real/nowhere", "out"); }, "out", true, "", ENOENT,
                 "real/nowhere"},
        WalkCase{"BelowADanglingLink", [] { fs::create_symlink("real/nowhere", "out"); }, "out/batch", true, "",
                 ENOENT, "real/nowhere"},
        WalkCase{"LinkLoop", [] { fs::create_symlink("loop", "loop"); }, "loop", true, "", ELOOP},
        WalkCase{"AFileInTheWay", [] { test::writeFile("file", "x"); }, "file", true, "", ENOTDIR},
        WalkCase{"ALinkToAFile", [] { test::writeFile("file", "x"), fs::create_symlink("file", "out"); }, "out", false,
                 "", ENOTDIR}),
    [](const ::testing::TestParamInfo<WalkCase>& param) { return std::string(param.param.name); });

// Another user's link is never gone through, wherever it is met: in the name
// itself, or in the target of the runner's own link, which the refusal names.
TEST(WalkDir, RefusesAnotherUsersLinkAndNamesWhereItIs) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user's takes root to make";
  std::string missing;
  const auto other = test::unprivilegedUser(&missing);
  ASSERT_TRUE(other) << missing;
  test::ScopedTempDir dir;
  fs::create_directories("real/sub");
  fs::create_directory_symlink("real", "theirs");
  // lchown changes the owner of the link itself; chown would follow it and hand over real, leaving
  // a link the walk accepts.
  ASSERT_EQ(lchown("theirs", other->uid, other->gid), 0);
  fs::create_directory_symlink("theirs/sub", "mine");
  // mine belongs to the runner, but its target theirs/sub passes through theirs; the refusal names
  // mine, the link met in the given path.
  for (const auto& [path, named] : {std::pair<std::string, std::string>{"theirs", "theirs"},
                                    {"theirs/sub/new", "theirs"},
                                    {"mine", "mine"},
                                    {"mine/new", "mine"}}) {
    const DirWalk walk = walkDir(realFileSystem(), path, true);
    EXPECT_EQ(walk.fd, -1) << path;
    // A link loop gives ELOOP as well; foreignLink tells the two apart.
    EXPECT_EQ(walk.err, ELOOP) << path;
    EXPECT_EQ(walk.foreignLink, named) << path;
  }
  EXPECT_FALSE(fs::exists("real/sub/new"));
  // A check refuses it the same way.
  CheckFileSystem checkOnly(realFileSystem());
  EXPECT_EQ(walkDir(checkOnly, "theirs/x", true).foreignLink, "theirs");
}

TEST(WalkDir, ACheckMakesNothingAndTellsWhatWouldBe) {
  test::ScopedTempDir dir;
  CheckFileSystem checkOnly(realFileSystem());
  DirWalk walk = walkDir(checkOnly, "a/b/c", true);
  EXPECT_EQ(walk.fd, -1);
  EXPECT_TRUE(walk.wouldMake);
  EXPECT_EQ(walk.err, 0);
  EXPECT_FALSE(fs::exists("a"));
  test::writeFile("file", "x");
  walk = walkDir(checkOnly, "file/sub", true);
  EXPECT_FALSE(walk.wouldMake);
  // The %s is literal text, followed by ": " and the error as perror adds them.
  EXPECT_EQ(walk.mkdirError, std::string("mkdir error %s\n: ") + std::strerror(ENOTDIR) + "\n");
}

}  // namespace
}  // namespace qx
