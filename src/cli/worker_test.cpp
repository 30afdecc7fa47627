// A worker's keybox from start to written temporary file, and what stays in
// memory afterwards: no key material, whatever became of the keybox.
#include "cli/worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "keybox/reader.h"
#include "testutil.h"

namespace qx {
namespace {

bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

/// Reads a data file of one keybox into the job's keybox, as the reader
/// would fill it for a worker.
class IntoJob : public KeyboxSink {
 public:
  explicit IntoJob(PackJob* job) : job_(job) {}
  ParsedKeybox* emptyKeybox() override { return taken_ ? &spare_->keybox : &job_->keybox; }
  void keyboxRead(ParsedKeybox*) override { taken_ = true; }
  void readEnded(ParsedKeybox*) override {}

 private:
  PackJob* job_;
  std::unique_ptr<PackJob> spare_ = std::make_unique<PackJob>();
  bool taken_ = false;
};

void readInto(PackJob* job, const std::string& keyboxXml) {
  const std::string xml = test::dataFileXml(1, {keyboxXml});
  std::FILE* file = fmemopen(const_cast<char*>(xml.data()), xml.size(), "r");
  ASSERT_NE(file, nullptr);
  ReaderState state;
  IntoJob sink(job);
  KeyboxReadResult result;
  parseKeyboxData(state, file, 0, sink, &result);
  std::fclose(file);
  ASSERT_FALSE(result.dataFileError);
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.runKey = runKey;
    settings.dir = &outDir;
    settings.headerSize = 12576;
    settings.capacity = 100000;
  }
  /// No secret left anywhere the worker or the job hold.
  void expectNoKeyMaterial() {
    EXPECT_TRUE(allZero(&job->keybox.record, sizeof job->keybox.record));
    EXPECT_TRUE(allZero(&worker.image().rsa.key_der, sizeof(DerSlot)));
    EXPECT_TRUE(allZero(&worker.image().ec.key_der, sizeof(DerSlot)));
    EXPECT_TRUE(allZero(worker.fileImage().header.runKey, 16));
    EXPECT_TRUE(allZero(worker.fileImage().record, sizeof worker.fileImage().record));
  }

  test::ScopedTempDir dir;
  uint8_t runKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 9, 8, 7, 6, 5, 4, 3};
  OutDir outDir{"out"};
  KeyFileSettings settings;
  PackWorker worker{settings, false};
  std::unique_ptr<PackJob> job = std::make_unique<PackJob>();
};

TEST_F(WorkerTest, WritesTheKeyFileUnderItsTemporaryNameAndKeepsNoSecret) {
  readInto(job.get(), test::keyboxXml("qx-w", test::rsaTestKey(), test::ecTestKey()));
  worker.process(job.get());
  EXPECT_EQ(job->conversion.refusal, "");
  ASSERT_TRUE(job->keyFile.complete) << job->keyFile.failure;
  EXPECT_STREQ(job->keyFile.path, "out/qx-w.kdb");
  EXPECT_TRUE(job->temp.mayExist);
  const std::string file = test::readFile("out/" + job->temp.path);
  ASSERT_EQ(file.size(), kKeyFileSize);
  EXPECT_EQ(file.substr(56, 16), std::string(reinterpret_cast<const char*>(runKey), 16));
  EXPECT_NE(job->conversion.printout.textOf(Stream::kDiag).find("----seralize ok!----"), std::string::npos);
  expectNoKeyMaterial();
}

// The key file cannot be written: the keys, the record and the run key are
// gone from memory all the same, and nothing is left on disk.
TEST_F(WorkerTest, FailedWriteKeepsNoSecret) {
  test::writeFile("out", "a file where the directory belongs");
  readInto(job.get(), test::keyboxXml("qx-w", test::rsaTestKey(), test::ecTestKey()));
  worker.process(job.get());
  EXPECT_EQ(job->conversion.refusal, "");
  EXPECT_FALSE(job->keyFile.complete);
  EXPECT_EQ(job->keyFile.failure, "out/qx-w.kdb cannot be wrote. (" + std::to_string(ENOTDIR) + ") \n");
  EXPECT_FALSE(job->temp.mayExist);
  EXPECT_EQ(job->keybox.notes.deviceId, "qx-w");  // for the committer's lines
  expectNoKeyMaterial();
}

TEST_F(WorkerTest, RefusedKeyboxKeepsNoSecretAndWritesNothing) {
  readInto(job.get(), test::keyboxXml("qx/w", test::rsaTestKey(), test::ecTestKey()));
  worker.process(job.get());
  EXPECT_EQ(job->conversion.refusal, "device identifier contains '/'");
  EXPECT_FALSE(job->keyFile.complete);
  EXPECT_TRUE(job->keyFile.printout.empty());
  EXPECT_FALSE(test::fileExists("out"));
  expectNoKeyMaterial();
}

TEST(LocalClockTest, BreaksDownTheTimeOfNow) {
  // Broken down once a second: a later call within the second or after it
  // still gives the local time of its own call.
  LocalClock clock;
  for (int call = 0; call < 3; ++call) {
    const std::time_t before = std::time(nullptr);
    const std::tm* now = clock.now();
    ASSERT_NE(now, nullptr);
    std::tm copy = *now;
    const std::time_t when = std::mktime(&copy);
    EXPECT_LE(before, when + 1);
    EXPECT_GE(std::time(nullptr) + 1, when);
  }
}

}  // namespace
}  // namespace qx
