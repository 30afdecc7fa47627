#include "keyfile/placed_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

/// An anonymous file in dirFd holding text, or -1 where the file system has none.
int anonymousFile(int dirFd, const std::string& text) {
  const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::set<std::string> keyFilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class PlacedAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("out");
    dirFd_ = open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd_, 0);
    const int probe = anonymousFile(dirFd_, "");
    if (probe < 0) GTEST_SKIP() << "no anonymous files here";
    close(probe);
  }
  void TearDown() override {
    if (dirFd_ >= 0) close(dirFd_);
  }

  test::ScopedTempDir dir_;
  int dirFd_ = -1;
};

// What a placing and a take-back do to the name, in the cases that differ.
TEST_F(PlacedAheadTest, PlacesOnAFreeNameAndTakesBackOnlyItsOwnFile) {
  struct Case {
    const char* name;
    bool takenBefore;     // the name holds another file before the link
    bool replacedAfter;   // another file takes the name after the link
    bool counted;         // the committer counts it instead of taking it back
    int linkResult;
    const char* left;     // what the name holds at the end ("" for nothing)
  };
  const Case cases[] = {
      {"placed then taken back", false, false, false, 0, ""},
      {"placed then counted", false, false, true, 0, "new"},
      {"name taken: nothing linked", true, false, false, EEXIST, "old"},
      {"replaced since: the other file stays", false, true, false, 0, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlacedAheadFiles files(2);
    fs::remove("out/k.kdb");
    if (c.takenBefore) test::writeFile("out/k.kdb", "old");
    const int fd = anonymousFile(dirFd_, "new");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(files.link(1, fd, dirFd_, "k.kdb", false), c.linkResult);
    close(fd);
    EXPECT_EQ(files.uncounted(), c.linkResult == 0 ? 1u : 0u);
    if (c.replacedAfter) {
      test::writeFile("out/.other", "other");
      ASSERT_EQ(rename("out/.other", "out/k.kdb"), 0);
    }
    if (c.counted) {
      files.beginCount(1);
      files.endCount(1);
    } else {
      files.takeBack(1);
    }
    EXPECT_EQ(files.uncounted(), 0u);
    if (*c.left == '\0') {
      EXPECT_FALSE(fs::exists("out/k.kdb"));
    } else {
      EXPECT_EQ(test::readFile("out/k.kdb"), c.left);
    }
  }
}

TEST_F(PlacedAheadTest, ANameBeyondItsRoomIsLeftToTheCommitter) {
  PlacedAheadFiles files(1);
  const int fd = anonymousFile(dirFd_, "new");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files.link(0, fd, dirFd_, std::string(PlacedAheadFiles::kNameBytes, 'a').c_str(), false), ENAMETOOLONG);
  close(fd);
  EXPECT_TRUE(fs::is_empty("out"));
}

// Threads place key files and count each (a line in counted.txt, as the
// report's) while the end comes at another moment each round: afterwards
// out holds exactly the files counted, each whole.
TEST_F(PlacedAheadTest, TheEndLeavesExactlyTheCountedFiles) {
  constexpr int kThreads = 4;
  const std::string record(49580, 'k');
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all("out");
    fs::create_directory("out");
    fs::remove("counted.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int dir = open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int counted = open("counted.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (dir < 0 || counted < 0) _exit(2);
      PlacedAheadFiles files(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        std::thread([&files, &record, dir, counted, t] {
          for (int n = 0;; ++n) {
            const std::string name = std::to_string(t) + "-" + std::to_string(n) + ".kdb";
            const int fd = anonymousFile(dir, record);
            if (fd < 0 || files.link(t, fd, dir, name.c_str(), false) != 0) _exit(3);
            close(fd);
            files.beginCount(t);
            const std::string line = name + "\n";
            if (write(counted, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
            files.endCount(t);
          }
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
      files.stopForTheEnd();
      files.removeUncountedForTheEnd();
      _exit(0);  // the placers end with the process, held by the registry
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::string> counted;
    std::ifstream lines("counted.txt");
    for (std::string line; std::getline(lines, line);) counted.insert(line);
    EXPECT_EQ(keyFilesIn("out"), counted);
    for (const std::string& name : counted) EXPECT_EQ(fs::file_size("out/" + name), record.size()) << name;
  }
}

}  // namespace
}  // namespace qx
