#include "cli/pipeline.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli/driver.h"

#include "testutil.h"

namespace qx {
namespace {

/// One told outcome, copied out of the committer's views.
struct Told {
  uint32_t dataFile;
  std::string path;
  int32_t index;
  std::string deviceId;
  KeyboxStatus status;
  std::string keyFile;
  std::string sha;
  std::string reason;
  bool operator==(const Told&) const = default;
};

/// Packs the command line args with `jobs` workers in this process; returns
/// every outcome the committer told, in the order told. onFirst runs once,
/// on the committer's thread, when the first is told.
std::vector<Told> packTelling(int jobs, std::vector<std::string> args, const std::function<void()>& onFirst = {}) {
  PackerRun run;
  run.settings.quiet = true;
  run.settings.jobs = jobs;
  std::vector<Told> told;
  run.onOutcome = [&told, &onFirst](const KeyboxOutcome& o) {
    if (told.empty() && onFirst) onFirst();
    told.push_back({o.dataFile, std::string(o.dataFilePath), o.index, std::string(o.deviceId), o.status,
                    std::string(o.keyFile),
                    o.recordSha256 != nullptr ? std::string(reinterpret_cast<const char*>(o.recordSha256), 32) : "",
                    std::string(o.reason)});
  };
  std::vector<char*> argv = {const_cast<char*>("qxpacker")};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  test::CaptureFd out(1), err(2);
  qxsWriteData(run, static_cast<int>(argv.size()) - 1, argv.data(), 12576);
  return told;
}

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

TEST(PipelineTest, OutcomesComeInInputOrderForAnyJobCount) {
  test::ScopedTempDir dir;
  std::vector<std::string> keyboxes;
  for (int i = 0; i < 30; ++i) keyboxes.push_back(keybox(i % 5 == 3 ? "p/" + std::to_string(i) : "p-" + std::to_string(i)));
  test::writeFile("a.xml", test::dataFileXml(30, keyboxes));
  test::writeFile("b.xml", test::dataFileXml(1, {keybox("p-b")}));
  test::writeFile("out", "");  // nothing is written in the first pass: every key file fails

  const std::vector<Told> failing = packTelling(1, {"a.xml"});
  ASSERT_EQ(failing.size(), 30u);
  EXPECT_EQ(failing[0].status, KeyboxStatus::kFailed);
  EXPECT_EQ(failing[0].reason, "cannot write out/p-0.kdb: Not a directory");
  EXPECT_EQ(failing[3].status, KeyboxStatus::kSkipped);
  EXPECT_EQ(failing[3].reason, "device identifier contains '/'");
  EXPECT_EQ(failing[3].keyFile, "");
  EXPECT_EQ(packTelling(6, {"a.xml"}), failing);
  test::removeTree("out");

  const std::vector<Told> one = packTelling(1, {"a.xml", "b.xml"});
  ASSERT_EQ(one.size(), 31u);
  for (int32_t i = 0; i < 30; ++i) {
    const Told& t = one[static_cast<size_t>(i)];
    EXPECT_EQ(t.index, i);
    EXPECT_EQ(t.dataFile, 0u);
    EXPECT_EQ(t.path, "a.xml");
    if (i % 5 == 3) continue;
    EXPECT_EQ(t.status, KeyboxStatus::kWritten);
    EXPECT_EQ(t.keyFile, "out/p-" + std::to_string(i) + ".kdb");
    // The digest told is the header's, of the record in the key file.
    const std::string file = test::readFile(t.keyFile);
    uint8_t sha[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(file.data()) + 12576, 37004, sha);
    EXPECT_EQ(t.sha, std::string(reinterpret_cast<const char*>(sha), sizeof sha));
    EXPECT_EQ(t.sha, file.substr(24, 32));
  }
  EXPECT_EQ(one[30].dataFile, 1u);
  EXPECT_EQ(one[30].deviceId, "p-b");
  for (int jobs : {2, 7}) {
    SCOPED_TRACE(jobs);
    test::removeTree("out");
    EXPECT_EQ(packTelling(jobs, {"a.xml", "b.xml"}), one);  // digests too: a record holds no time
  }
}

/// What the reader takes from its sink: a value as initElm leaves it.
bool isClear(const ParsedKeybox& keybox) {
  static const KeyboxRecord kZero{};
  return std::memcmp(&keybox.record, &kZero, sizeof kZero) == 0 && keybox.notes.deviceId.empty() &&
         keybox.notes.refusal.empty() && keybox.notes.warnings.empty() && keybox.before.empty();
}

/// Everything a read may leave in a value, refused so that no worker converts it.
void fillAsAReadMight(ParsedKeybox* keybox) {
  std::memset(&keybox->record, 0x5a, sizeof keybox->record);
  keybox->notes.deviceId = "dirty";
  keybox->notes.refusal = "refused for the test";
  keybox->notes.warnings.push_back("a warning");
  keybox->before.add(Stream::kStdout, "a message");
}

// The reader does not clear what its sink gives it: every value, keybox or a
// read's last, comes back clear however it was left, through the ring and
// with any number of workers.
TEST(PipelineTest, GivesTheReaderEveryValueClear) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    test::ScopedTempDir dir;
    test::CaptureFd out(1), err(2);
    PackerRun run;
    run.settings.quiet = true;
    OutDir outDir("out");
    KeyFileSettings settings;
    settings.dir = &outDir;
    Pipeline pipeline(run, settings, jobs);
    for (uint32_t file = 0; file < 2; ++file) {
      pipeline.fileStart(file, "a.xml");
      for (size_t i = 0; i < 2 * pipeline.capacity(); ++i) {
        ParsedKeybox* keybox = pipeline.emptyKeybox();
        EXPECT_TRUE(isClear(*keybox)) << i;
        fillAsAReadMight(keybox);
        pipeline.keyboxRead(keybox);
      }
      ParsedKeybox* last = pipeline.emptyKeybox();
      EXPECT_TRUE(isClear(*last));
      fillAsAReadMight(last);
      pipeline.readEnded(last);
      pipeline.fileEnd(KeyboxReadResult());
    }
    pipeline.finish();
  }
}

// The descriptor limit drops under the run's feet once its first keybox is
// committed, to a few more than one job needs: workers that wrote ahead meet
// EMFILE, and the committer makes those key files again one at a time, so
// every keybox is written as with one job.
TEST(PipelineTest, DescriptorsRunningOutGiveTheOutcomeOfOneJob) {
  // The limit is the whole process's: the sanitizers' runtime, which opens
  // descriptors of its own to check memory, would fail in the test's place.
  // The fault table's descriptor rows run the sanitized packer as a process.
  if (test::kAddressSanitized) GTEST_SKIP() << "the address sanitizer's runtime needs descriptors this test takes away";
  test::ScopedTempDir dir;
  std::vector<std::string> keyboxes;
  for (int i = 0; i < 120; ++i) keyboxes.push_back(keybox("d-" + std::to_string(i)));
  test::writeFile("a.xml", test::dataFileXml(120, keyboxes));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto lowerLimit = [] {
    // Those open now (the data file, the captures, the output directory's
    // lock and the key files in flight) and room for three more.
    const int lowest = dup(0);
    close(lowest);
    rlimit low{};
    getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = static_cast<rlim_t>(lowest + 3);
    setrlimit(RLIMIT_NOFILE, &low);
  };
  std::vector<std::vector<Told>> told;
  for (int jobs : {1, 8}) {
    test::removeTree("out");
    told.push_back(packTelling(jobs, {"a.xml"}, lowerLimit));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  ASSERT_EQ(told[0].size(), 120u);
  for (const Told& t : told[0]) EXPECT_EQ(t.status, KeyboxStatus::kWritten) << t.deviceId << ": " << t.reason;
  EXPECT_EQ(told[1], told[0]);
}

// One job without workers; with them, room for every worker to have a job
// while the committer is held.
TEST(PipelineTest, RingHoldsTwoJobsPerWorkerAndRoomForStalls) {
  PackerRun run;
  OutDir outDir("out");
  KeyFileSettings settings;
  settings.dir = &outDir;
  {
    Pipeline alone(run, settings, 1);
    EXPECT_EQ(alone.capacity(), 1u);
    EXPECT_EQ(alone.threads(), 0u);
  }
  Pipeline five(run, settings, 5);
  // Where descriptors allow, the ring is capacityFor's, which the run's
  // temporary-file registry is sized by; two jobs per worker at least.
  EXPECT_EQ(five.capacity(), Pipeline::capacityFor(5));
  EXPECT_GE(Pipeline::capacityFor(5), 2u * 5u);
  EXPECT_EQ(five.threads(), 5u);
  five.finish();
  EXPECT_EQ(five.threads(), 0u);
}

// Each job in flight may hold a descriptor: the ring fits in those the
// process may still open, less some for the rest of the run, or is one job
// when that leaves no room for two workers.
TEST(PipelineTest, RingFitsTheDescriptorsLeft) {
  EXPECT_EQ(Pipeline::capacityWithin(16, SIZE_MAX), Pipeline::capacityFor(16));
  EXPECT_EQ(Pipeline::capacityWithin(16, 1000), Pipeline::capacityFor(16));
  EXPECT_EQ(Pipeline::capacityWithin(16, 32), 16u);
  EXPECT_EQ(Pipeline::capacityWithin(16, 19), 1u);
  EXPECT_EQ(Pipeline::capacityWithin(16, 0), 1u);
  EXPECT_EQ(Pipeline::capacityWithin(1, 0), 1u);
}

}  // namespace
}  // namespace qx
