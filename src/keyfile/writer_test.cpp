#include "keyfile/writer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "keybox/reader.h"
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

/// A working directory of its own, the parse state a full read sets up, and
/// a record with a recognisable pattern.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    header_seek = static_cast<int32_t>(kKdbHeaderSize);
    for (size_t i = 0; i < sizeof runKey; ++i) runKey[i] = static_cast<uint8_t>(0xC0 + i);
    paeskey = runKey;
    record.resize(CA_RECORD_SIZE);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 31 + 5);
  }
  void TearDown() override {
    header_seek = 0;
    paeskey = nullptr;
  }

  /// Runs writeKeyFile with standard output and error captured.
  int32_t write(const char* id) {
    test::CaptureFd err(2);
    test::CaptureFd out(1);
    const int32_t result = writeKeyFile(record.data(), id);
    stdoutText = out.finish();
    stderrText = err.finish();
    return result;
  }

  test::ScopedTempDir dir;
  uint8_t runKey[16];
  std::vector<uint8_t> record;
  std::string stdoutText, stderrText;
};

TEST_F(WriterTest, WritesHeaderAndRecordOwnerOnly) {
  ASSERT_EQ(write("ABC123"), 0);
  const std::string path = "out/ABC123.kdb";
  EXPECT_EQ(stdoutText, "file:out/ABC123.kdb\npath = out\n" + headerLines(path));
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(permissions("out"), 0755 & ~currentUmask());
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});  // no temporary left

  const std::string bytes = test::readFile(path);
  ASSERT_EQ(bytes.size(), kKeyFileSize);
  EXPECT_EQ(bytes.substr(kKdbHeaderSize), std::string(record.begin(), record.end()));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(record.data(), record.size(), digest);
  EXPECT_EQ(bytes.substr(24, 32), std::string(reinterpret_cast<char*>(digest), sizeof digest));
  EXPECT_EQ(std::memcmp(keysha, digest, sizeof digest), 0);
  EXPECT_EQ(bytes.substr(56, 16), std::string(reinterpret_cast<char*>(runKey), sizeof runKey));
  EXPECT_EQ(pdata, nullptr);
}

TEST_F(WriterTest, ReplacesAnExistingKeyFile) {
  ASSERT_EQ(mkdir("out", 0755), 0);
  test::writeFile("out/ABC123.kdb", "an older key file");
  ASSERT_EQ(chmod("out/ABC123.kdb", 0644), 0);
  ASSERT_EQ(write("ABC123"), 0);
  const std::string bytes = test::readFile("out/ABC123.kdb");
  ASSERT_EQ(bytes.size(), kKeyFileSize);
  EXPECT_EQ(bytes.substr(kKdbHeaderSize), std::string(record.begin(), record.end()));
  EXPECT_EQ(permissions("out/ABC123.kdb"), 0600u);
}

TEST_F(WriterTest, EmptyIdentifierGivesDotKdb) {
  ASSERT_EQ(write(""), 0);
  EXPECT_EQ(entries("out"), std::set<std::string>{".kdb"});
  EXPECT_EQ(test::readFile("out/.kdb").size(), kKeyFileSize);
}

TEST_F(WriterTest, OutAsRegularFileCannotBeWritten) {
  test::writeFile("out", "not a directory");
  ASSERT_EQ(write("ABC123"), -1);
  EXPECT_EQ(stdoutText, "file:out/ABC123.kdb\npath = out\nout/ABC123.kdb cannot be wrote. (" +
                            std::to_string(ENOTDIR) + ") \n");
  EXPECT_EQ(stderrText, "");
  EXPECT_EQ(test::readFile("out"), "not a directory");
}

TEST_F(WriterTest, SlashInIdentifierWritesNothing) {
  ASSERT_EQ(write("../escape"), -1);
  EXPECT_EQ(stdoutText, "");
  EXPECT_FALSE(test::fileExists("out"));
  EXPECT_FALSE(test::fileExists("../escape.kdb"));
}

/// A write that fails after the temporary file exists must leave the earlier
/// key file as it was and remove the temporary.
struct FailureCase {
  const char* name;
  int32_t headerSeek;
  bool runKey;
  std::string message;  // after "file:" and "path = " lines
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class WriterFailureTest : public WriterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WriterFailureTest, KeepsExistingFileAndRemovesTemporary) {
  const FailureCase& c = GetParam();
  ASSERT_EQ(mkdir("out", 0755), 0);
  test::writeFile("out/ABC123.kdb", "the previous key file");
  header_seek = c.headerSeek;
  if (!c.runKey) paeskey = nullptr;
  ASSERT_EQ(write("ABC123"), -1);
  EXPECT_EQ(stdoutText.substr(0, 31), "file:out/ABC123.kdb\npath = out\n");
  const std::string rest = stdoutText.substr(31);
  EXPECT_TRUE(rest.size() >= c.message.size() &&
              rest.compare(rest.size() - c.message.size(), std::string::npos, c.message) == 0)
      << rest;
  EXPECT_EQ(test::readFile("out/ABC123.kdb"), "the previous key file");
  EXPECT_EQ(entries("out"), std::set<std::string>{"ABC123.kdb"});
  EXPECT_EQ(pdata, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Writer, WriterFailureTest,
    ::testing::Values(
        FailureCase{"SeekFails", -1, true, "out/ABC123.kdb cannot be wrote. (" + std::to_string(EINVAL) + ") \n"},
        FailureCase{"HeaderEndsElsewhere", 100, true, "write header fail. (12576 != 100) \n"},
        FailureCase{"NoRunKey", 12576, false, "write header fail. (-1 != 12576) \n"}),
    [](const ::testing::TestParamInfo<FailureCase>& instance) { return std::string(instance.param.name); });

class MakeDirTest : public ::testing::Test {
 protected:
  int32_t make(const std::string& path) {
    test::CaptureFd err(2);
    test::CaptureFd out(1);
    const int32_t result = makeDir(path.c_str());
    stdoutText = out.finish();
    stderrText = err.finish();
    return result;
  }
  test::ScopedTempDir dir;
  std::string stdoutText, stderrText;
};

TEST_F(MakeDirTest, CreatesEveryLevelWithOrWithoutTrailingSlash) {
  for (const std::string path : {"a/b/c", "d/e/f/"}) {
    ASSERT_EQ(make(path), 0);
    EXPECT_EQ(stdoutText, "path = " + path + "\n");
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
  ASSERT_EQ(make(dir.path() + "/g/h"), 0);  // absolute
  EXPECT_TRUE(fs::is_directory("g/h"));
  ASSERT_EQ(make("a/b/c"), 0);  // existing is fine
  EXPECT_EQ(stderrText, "");
}

TEST_F(MakeDirTest, ReportsADirectoryThatCannotBeMade) {
  test::writeFile("plain", "x");
  ASSERT_EQ(make("plain/sub"), -1);
  EXPECT_EQ(stderrText, std::string("mkdir error %s\n: ") + std::strerror(ENOTDIR) + "\n");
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
  EXPECT_EQ(stderrText, "");
}

}  // namespace
}  // namespace qx
