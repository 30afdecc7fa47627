#include "keyfile/writer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "keyfile/writer_test_support.h"

namespace qx {
namespace {

/// How a mode's key files wait for their names.
enum class Waiting { kNamed, kAnonymous, kAnonymousThroughProc };

/// The tests of what a placed key file is run in each way it can wait: under
/// a named temporary file, and as an anonymous file named when placed,
/// linked by its descriptor where the kernel allows or through /proc.
class WriterModeTest : public WriterTest, public ::testing::WithParamInterface<Waiting> {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    settings.tempFiles = &registry;
    if (GetParam() == Waiting::kAnonymous) settings.anonymousTemps = &anonymous;
    if (GetParam() == Waiting::kAnonymousThroughProc) settings.anonymousTemps = &throughProc;
  }
  void TearDown() override { EXPECT_EQ(registry.slotsInUse(), 0u); }
};

INSTANTIATE_TEST_SUITE_P(Writer, WriterModeTest,
                         ::testing::Values(Waiting::kNamed, Waiting::kAnonymous, Waiting::kAnonymousThroughProc),
                         [](const ::testing::TestParamInfo<Waiting>& param) {
                           switch (param.param) {
                             case Waiting::kNamed:
                               return std::string("Named");
                             case Waiting::kAnonymous:
                               return std::string("Anonymous");
                             case Waiting::kAnonymousThroughProc:
                               return std::string("AnonymousThroughProc");
                           }
                           return std::string();
                         });

TEST_P(WriterModeTest, WritesHeaderAndRecordOwnerOnly) {
  ASSERT_EQ(write("ABC123"), 0);
  const std::string path = "out/ABC123.kdb";
  EXPECT_EQ(outcome.printout.textOf(Stream::kDiag), "file:out/ABC123.kdb\npath = out\n" + headerLines(path));
  EXPECT_EQ(outcome.printout.pieceCount(), 1u);
  EXPECT_EQ(outcome.failure, "");
  EXPECT_STREQ(outcome.path, "out/ABC123.kdb");
  EXPECT_EQ(permissions("out"), 0755 & ~currentUmask());
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});  // no temporary left
  EXPECT_FALSE(temp.mayExist);

  const std::string bytes = test::readFile(path);
  ASSERT_EQ(bytes.size(), kKeyFileSize);
  EXPECT_EQ(bytes.substr(kKdbHeaderSize), std::string(record.begin(), record.end()));
  uint8_t digestBytes[SHA256_DIGEST_LENGTH];
  SHA256(record.data(), record.size(), digestBytes);
  EXPECT_EQ(bytes.substr(24, 32), std::string(reinterpret_cast<char*>(digestBytes), sizeof digestBytes));
  EXPECT_EQ(std::memcmp(outcome.recordSha256, digestBytes, sizeof digestBytes), 0);
  EXPECT_EQ(bytes.substr(56, 16), std::string(reinterpret_cast<char*>(runKey), sizeof runKey));
  // The file is the image, byte for byte.
  EXPECT_EQ(std::memcmp(bytes.data(), image.get(), kKeyFileSize), 0);
}

// Until the committer gives it its name, the key file waits under a hidden
// name that the run knows, in a name of no key file.
TEST_F(WriterTest, TemporaryFileWaitsUnderANameTheRunKnows) {
  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  EXPECT_TRUE(temp.mayExist);
  const std::string name = fs::path(temp.path).filename().string();
  EXPECT_EQ(name.rfind(".ABC123.kdb.", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string(".ABC123.kdb.").size() + 6);
  EXPECT_EQ(entries("out"), std::set<std::string>{name});
  EXPECT_EQ(permissions("out/" + temp.path), 0600u);
  EXPECT_EQ(test::readFile("out/" + temp.path).size(), kKeyFileSize);

  discardKeyFile(&temp);
  EXPECT_FALSE(temp.mayExist);
  EXPECT_EQ(entries("out"), std::set<std::string>{});
}

// An anonymous key file has no name at all until it is placed, so nothing of
// it can be left behind, and a discarded one is simply gone.
TEST_F(WriterTest, AnonymousFileHasNoNameUntilPlaced) {
  settings.anonymousTemps = &anonymous;
  settings.tempFiles = &registry;
  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  ASSERT_GE(temp.fd, 0);
  EXPECT_FALSE(temp.mayExist);
  EXPECT_EQ(entries("out"), std::set<std::string>{});
  EXPECT_EQ(registry.slotsInUse(), 0u);
  discardKeyFile(&temp);
  EXPECT_EQ(temp.fd, -1);
  EXPECT_EQ(entries("out"), std::set<std::string>{});

  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  ASSERT_EQ(placeKeyFile(&temp, outcome.path, &outcome.printout), 0);
  EXPECT_EQ(temp.fd, -1);
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});
  EXPECT_EQ(permissions("out/ABC123.kdb"), 0600u);
}

TEST_P(WriterModeTest, ReplacesAnExistingKeyFileAndASymbolicLinkWithoutFollowingIt) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  test::writeFile("out/ABC123.kdb", "an older key file");
  ASSERT_EQ(chmod("out/ABC123.kdb", 0644), 0);
  test::writeFile("target", "not to be written through");
  ASSERT_EQ(symlink("../target", "out/LINKED.kdb"), 0);
  ASSERT_EQ(mkfifo("out/FIFO.kdb", 0600), 0);  // never opened: it would block a writer

  for (const char* id : {"ABC123", "LINKED", "FIFO"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(write(id), 0) << allText(outcome.printout);
    const std::string path = std::string("out/") + id + ".kdb";
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(test::readFile(path).substr(kKdbHeaderSize), std::string(record.begin(), record.end()));
  }
  EXPECT_EQ(test::readFile("target"), "not to be written through");
}

TEST_P(WriterModeTest, EmptyIdentifierGivesDotKdb) {
  ASSERT_EQ(write(""), 0);
  EXPECT_EQ(entries("out"), std::set<std::string>{".kdb"});
  EXPECT_EQ(test::readFile("out/.kdb").size(), kKeyFileSize);
}

TEST_F(WriterTest, SlashInIdentifierWritesNothing) {
  ASSERT_EQ(write("../escape"), -1);
  EXPECT_TRUE(outcome.printout.empty());
  EXPECT_FALSE(test::fileExists("out"));
  EXPECT_FALSE(test::fileExists("../escape.kdb"));
}

TEST_F(WriterTest, QuietPrintoutKeepsOnlyTheFailure) {
  outcome.printout.setWantDiag(false);
  ASSERT_EQ(mkdir("out", 0755), 0);
  ASSERT_EQ(mkdir("out/ABC123.kdb", 0755), 0);
  ASSERT_EQ(write("ABC123"), -1);
  EXPECT_EQ(allText(outcome.printout), "out/ABC123.kdb cannot be wrote. (" + std::to_string(EISDIR) + ") \n");
}

/// A write that fails leaves any earlier key file as it was and no
/// temporary file: each row prints exactly this after the "file:" line.
struct FailureCase {
  const char* name;
  std::function<void(KeyFileSettings*, const std::tm**)> spoil;  // the run's settings and time
  std::function<void()> prepare;                                 // the directory
  std::string rest;  // stdout after "file:out/ABC123.kdb\npath = out\n"
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriterFailureTest : public WriterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriterFailureTest, KeepsWhatWasThereAndLeavesNoTemporary) {
  const FailureCase& c = GetParam();
  ASSERT_EQ(mkdir("out", 0755), 0);
  if (c.prepare) c.prepare();
  const std::set<std::string> before = entries("out");
  const std::tm* when = &local;
  if (c.spoil) c.spoil(&settings, &when);
  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, when, digest, &temp, &outcome), -1);
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(allText(outcome.printout), "file:out/ABC123.kdb\npath = out\n" + c.rest);
  EXPECT_EQ(outcome.failure, c.rest);
  EXPECT_EQ(entries("out"), before);
  EXPECT_FALSE(temp.mayExist);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterFailureTest,
    ::testing::Values(
        FailureCase{"NegativeHeaderSize", [](KeyFileSettings* s, const std::tm**) { s->headerSize = -1; }, {},
                    wrote(EINVAL)},
        FailureCase{"HeaderEndsElsewhere", [](KeyFileSettings* s, const std::tm**) { s->headerSize = 100; }, {},
                    "write header fail. (12576 != 100) \n"},
        FailureCase{"NoRunKey", [](KeyFileSettings* s, const std::tm**) { s->runKey = nullptr; }, {},
                    "write header fail. (-1 != 12576) \n"},
        FailureCase{"NoTime", [](KeyFileSettings*, const std::tm** when) { *when = nullptr; }, {},
                    "write header fail. (-1 != 12576) \n"},
        // The key file's own name is checked before anything is made.
        FailureCase{"FinalNameIsADirectory", {}, [] { ASSERT_EQ(mkdir("out/ABC123.kdb", 0755), 0); }, wrote(EISDIR)},
        FailureCase{"FinalNameBelowAFile", {},
                    [] {
                      ASSERT_EQ(rmdir("out"), 0);
                      test::writeFile("out", "in the way");
                    },
                    wrote(ENOTDIR)}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

TEST_P(WriterModeTest, PlacingOverADirectoryFailsAndRemovesTheTemporary) {
  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  ASSERT_EQ(mkdir("out/ABC123.kdb", 0755), 0);  // made in the meantime
  Printout placed;
  EXPECT_EQ(placeKeyFile(&temp, outcome.path, &placed), -1);
  EXPECT_EQ(placed.textOf(Stream::kStdout), wrote(EISDIR));
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});
  EXPECT_FALSE(temp.mayExist);
}


// A check does all of a write but the making: the same lines, the same
// digest, and nothing made.
TEST_F(WriterTest, CheckPrintsAsTheWriteAndMakesNothing) {
  settings.dir = &checkedDir;
  ASSERT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), 0);
  EXPECT_TRUE(outcome.complete);
  EXPECT_FALSE(temp.mayExist);
  EXPECT_FALSE(fs::exists("out"));
  const std::string dry = withoutCrc(outcome.printout);
  uint8_t dryDigest[kSha256Size];
  std::memcpy(dryDigest, outcome.recordSha256, sizeof dryDigest);
  EXPECT_TRUE(temp.predicted);
  EXPECT_EQ(placeKeyFile(&temp, outcome.path, &outcome.printout), 0);
  EXPECT_FALSE(fs::exists("out"));
  settings.dir = &outDir;
  ASSERT_EQ(write("ABC123"), 0);
  EXPECT_EQ(dry, withoutCrc(outcome.printout));
  EXPECT_EQ(std::memcmp(dryDigest, outcome.recordSha256, sizeof dryDigest), 0);
}

// What stops a write stops the check with the same failure line.
TEST_F(WriterTest, CheckMeetsWhatTheWriteWould) {
  const struct {
    const char* name;
    std::function<void()> prepare;
    int err;
  } cases[] = {
      {"out is a regular file", [] { test::writeFile("out", "in the way"); }, ENOTDIR},
      {"the key file's name is a directory", [] { fs::create_directories("out/ABC123.kdb"); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::removeTree("out");
    c.prepare();
    settings.dir = &checkedDir;
    EXPECT_EQ(writeKeyFile(image.get(), "ABC123", settings, &local, digest, &temp, &outcome), -1);
    const std::string dry = allText(outcome.printout);
    settings.dir = &outDir;
    EXPECT_EQ(write("ABC123"), -1);
    EXPECT_EQ(dry, allText(outcome.printout));
    EXPECT_NE(dry.find("out/ABC123.kdb cannot be wrote. (" + std::to_string(c.err) + ") \n"), std::string::npos)
        << dry;
  }
}

TEST_P(WriterModeTest, SyncedWriteIsTheSameFile) {
  settings.sync = true;
  ASSERT_EQ(write("ABC123"), 0);
  const std::string bytes = test::readFile("out/ABC123.kdb");
  ASSERT_EQ(bytes.size(), kKeyFileSize);
  EXPECT_EQ(std::memcmp(bytes.data(), image.get(), kKeyFileSize), 0);
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});
}

TEST_F(WriterTest, WipeTakesTheRunKeyAndTheRecordsBytes) {
  ASSERT_EQ(write("ABC123"), 0);
  wipeKeyFileImage(image.get(), 100);
  EXPECT_TRUE(std::all_of(image->header.runKey, image->header.runKey + 16, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(image->record, image->record + 100, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(image->record[100], record[100]);  // beyond the size given: the caller keeps it zero
}

}  // namespace
}  // namespace qx
