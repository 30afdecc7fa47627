#include "keyfile/key_file_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "keyfile/writer_test_support.h"

namespace qx {
namespace {

/// What one key file's write and placing came to, as a run shows it: the
/// lines (CRC masked), the failure, whether it was placed, and what out holds.
struct Placing {
  bool complete = false;
  int32_t placed = -9;  // placeKeyFile's result; -9 when nothing was placed
  std::string text;
  std::string failure;
  int error = 0;
  std::set<std::string> names;
  std::string record;  // the file under the key file's name: a key file's record, or what was there
  bool operator==(const Placing&) const = default;
};

void PrintTo(const Placing& p, std::ostream* os) {
  *os << "complete " << p.complete << ", placed " << p.placed << ", error " << p.error << ", text:\n" << p.text;
}

/// A run that knows its directory and the names taken in it: the writer
/// leaves names to the link until one is found taken, and the committer's
/// placing looks then.
class WriterFactsTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    settings.tempFiles = &registry;
    settings.anonymousTemps = &anonymous;
  }

  /// writeKeyFile and placeKeyFile as the committer uses them.
  Placing writeAndPlace(const char* id) {
    Placing p;
    if (writeKeyFile(image.get(), id, settings, &local, digest, &temp, &outcome) == 0) {
      int err = 0;
      bool taken = false;
      p.placed = placeKeyFile(&temp, outcome.path, &outcome.printout, true, &err, &taken);
      if (taken && settings.outDirFacts != nullptr) settings.outDirFacts->sawTakenName();
      if (p.placed == 2) {
        refuseKeyFileName(&outcome, settings.dir->name(), err);
        p.placed = -9;
      }
    }
    p.complete = outcome.complete;
    p.text = withoutCrc(outcome.printout);
    p.failure = outcome.failure;
    p.error = outcome.error;
    p.names = entries("out");
    const std::string path = std::string("out/") + id + ".kdb";
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      p.record = test::readFile(path);
      if (p.record.size() == kKeyFileSize) p.record.erase(0, kKdbHeaderSize);  // the header's time may differ
    }
    closeRetiredFile(&temp);
    EXPECT_FALSE(temp.mayExist);
    EXPECT_EQ(registry.slotsInUse(), 0u);
    return p;
  }
};

// Whatever stands under a key file's name, a run that leaves the name to the
// link (before any name is found taken, and after) ends as the writer that
// looks at every name first: the same lines, the same failure and errno,
// the same files.
TEST_F(WriterFactsTest, TakenNamesEndAsWhenEachNameIsLookedAtFirst) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool unprivileged;  // root may write any file, so the row needs an ordinary user
  } cases[] = {
      {"an older key file", [] { test::writeFile("out/ABC123.kdb", "an older key file"); }, false},
      {"a directory", [] { ASSERT_EQ(mkdir("out/ABC123.kdb", 0755), 0); }, false},
      {"a symbolic link", [] { ASSERT_EQ(symlink("../target", "out/ABC123.kdb"), 0); }, false},
      {"a FIFO", [] { ASSERT_EQ(mkfifo("out/ABC123.kdb", 0600), 0); }, false},
      {"a key file that may not be written",
       [] {
         test::writeFile("out/ABC123.kdb", "read only");
         ASSERT_EQ(chmod("out/ABC123.kdb", 0400), 0);
       },
       true},
      {"nothing", [] {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && geteuid() == 0) continue;  // root: covered by the fault table as an ordinary user
    std::vector<Placing> seen;
    for (int facts = 0; facts < 3; ++facts) {  // none, names not yet found taken, names found taken
      test::removeTree("out");
      ASSERT_EQ(mkdir("out", 0755), 0);
      c.prepare();
      OutDirFacts known;
      if (facts == 2) known.sawTakenName();
      settings.outDirFacts = facts > 0 ? &known : nullptr;
      seen.push_back(writeAndPlace("ABC123"));
      settings.outDirFacts = nullptr;
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
  }
  EXPECT_FALSE(fs::exists("target"));  // no link was followed
}

// Once names are found taken, the key file that replaces another takes its
// temporary name in the writer and holds the file it replaces, so that the
// rename into place frees nothing: the old file is released when the hold
// closes, which the next write in the same value does first.
TEST_F(WriterFactsTest, AReplacingKeyFileHoldsTheOldOneUntilItsNextWrite) {
  OutDirFacts facts;
  facts.sawTakenName();
  settings.outDirFacts = &facts;
  ASSERT_EQ(mkdir("out", 0755), 0);
  test::writeFile("out/ABC123.kdb", "an older key file");
  struct stat old;
  ASSERT_EQ(stat("out/ABC123.kdb", &old), 0);

  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  EXPECT_EQ(temp.fd, -1);
  EXPECT_TRUE(temp.mayExist);  // under a registered temporary name
  EXPECT_EQ(registry.slotsInUse(), 1u);
  ASSERT_GE(temp.retiredFd, 0);
  struct stat held;
  ASSERT_EQ(fstat(temp.retiredFd, &held), 0);
  EXPECT_EQ(held.st_ino, old.st_ino);

  ASSERT_EQ(placeKeyFile(&temp, outcome.path, &outcome.printout), 0);
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});
  EXPECT_EQ(test::readFile("out/ABC123.kdb").substr(kKdbHeaderSize), std::string(record.begin(), record.end()));
  EXPECT_EQ(registry.slotsInUse(), 0u);
  ASSERT_EQ(fstat(temp.retiredFd, &held), 0);
  EXPECT_EQ(held.st_nlink, 0u);  // no name left: its data goes with the hold

  ASSERT_EQ(writeKeyFile(image.get(), "NEW1", settings, &local, digest, &temp, &outcome), 0);
  EXPECT_EQ(temp.retiredFd, -1);  // the hold was closed first; a new name holds nothing
  ASSERT_EQ(placeKeyFile(&temp, outcome.path, &outcome.printout), 0);
  EXPECT_GE(temp.retiredFd, 0);  // the placed anonymous file's descriptor, for the next write to close
  discardKeyFile(&temp);
  EXPECT_EQ(temp.retiredFd, -1);
  EXPECT_EQ(entries("out"), (std::set<std::string>{"ABC123.kdb", "NEW1.kdb"}));
}

// A run that has made its directory does not make it again for each key
// file, but one removed meanwhile is made again, as the first key file made
// it, with the same lines.
TEST_F(WriterFactsTest, ADirectoryRemovedMeanwhileIsMadeAgain) {
  OutDirFacts facts;
  settings.outDirFacts = &facts;
  const Placing first = writeAndPlace("ABC123");
  ASSERT_TRUE(first.complete) << first.text;
  EXPECT_TRUE(facts.made());
  test::removeTree("out");
  const Placing again = writeAndPlace("ABC123");
  EXPECT_EQ(again, first);
}

}  // namespace
}  // namespace qx
