#include "keyfile/writer.h"

#include "keyfile/check_file_system.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "keyfile/header.h"
#include "support/endian.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

mode_t permissions(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

std::string headerLines(const std::string& file) {
  const std::string bytes = test::readFile(file);
  char crcLine[32];
  std::snprintf(crcLine, sizeof crcLine, "CRC: %x \n",
                loadLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + kKdbCrcCovered));
  return std::string("keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \n") + crcLine;
}

/// All the text of a printout, in order, whatever its streams.
std::string allText(const Printout& p) {
  std::string text;
  for (size_t i = 0; i < p.pieceCount(); ++i) text += p.piece(i).text;
  return text;
}

/// A working directory of its own, a run's key file settings and a record
/// with a recognisable pattern.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < sizeof runKey; ++i) runKey[i] = static_cast<uint8_t>(0xC0 + i);
    settings.runKey = runKey;
    settings.dir = &outDir;
    settings.headerSize = static_cast<int32_t>(kKdbHeaderSize);
    settings.capacity = 100000;
    for (size_t i = 0; i < sizeof image->record; ++i) image->record[i] = static_cast<uint8_t>(i * 31 + 5);
    record.assign(image->record, image->record + sizeof image->record);
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
  }

  /// writeKeyFile, then placeKeyFile when it wrote the temporary file.
  int32_t write(const char* id) {
    if (writeKeyFile(image.get(), id, settings, &local, digest, &temp, &outcome) != 0) return -1;
    EXPECT_TRUE(outcome.complete);
    return placeKeyFile(&temp, outcome.path, &outcome.printout);
  }

  test::ScopedTempDir dir;
  uint8_t runKey[16];
  TempFileRegistry registry{4};
  AnonymousTempFiles anonymous;
  AnonymousTempFiles throughProc{false};  // as where the kernel refuses links by descriptor
  OutDir outDir{"out"};
  CheckFileSystem checkOnly{realFileSystem()};
  OutDir checkedDir{"out", checkOnly};  // --check's: nothing made
  KeyFileSettings settings;
  std::unique_ptr<KeyFileImage> image = std::make_unique<KeyFileImage>();
  std::vector<uint8_t> record;
  std::tm local{};
  RecordDigest digest;
  TemporaryKeyFile temp;
  KeyFileOutcome outcome;
};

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

std::string wrote(int err) { return "out/ABC123.kdb cannot be wrote. (" + std::to_string(err) + ") \n"; }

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

/// The printout's text with the CRC line's value masked: two writes of one
/// record a second apart differ only there.
std::string withoutCrc(const Printout& p) {
  std::string text = allText(p);
  const size_t crc = text.find("CRC: ");
  if (crc != std::string::npos) text.replace(crc, text.find(' ', crc + 5) - crc, "CRC: *");
  return text;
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

class MakeDirTest : public ::testing::Test {
 protected:
  int32_t make(const std::string& path) {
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
  const std::string level(200, 'd');
  const int depth = 25;  // 5000+ bytes of path
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
  }
  const int32_t made = make("out/sub");
  const bool exists = fs::is_directory("out/sub");
  // Clean up relative to here: the absolute names are too long for the
  // temporary directory's own removal.
  rmdir("out/sub");
  rmdir("out");
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    rmdir(level.c_str());
  }
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(exists);
  EXPECT_EQ(printout.textOf(Stream::kStderr), "");
}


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
