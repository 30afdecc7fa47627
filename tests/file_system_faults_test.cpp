// The packer run in-process on a file system that runs out (of disk, of
// quota, of descriptors; at one name; at one call), at one job and at many:
// without root and without a small mount, what the tmpfs rows of
// faults_test.cpp show as root.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "args_testutil.h"
#include "cli/driver.h"
#include "fault_file_system.h"
#include "keyfile/layout.h"
#include "testutil.h"

namespace qx {
namespace {

constexpr int kKeyboxes = 40;

std::string deviceId(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "dev-%02d", i);
  return id;
}

/// What one run printed, exited with and left in out.
struct PackResult {
  int status = 0;
  std::string out, err;
  std::map<std::string, off_t> files;  // out's entries and their sizes
  int faults = 0;                      // calls the plan failed
  std::string inspected;               // qxinspect --report's complaints; empty when it agrees
  bool reportKept = false;             // r.jsonl is there
};

std::map<std::string, off_t> listing(const std::string& dir) {
  std::map<std::string, off_t> files;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    files[name] = lstat((dir + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  closedir(d);
  return files;
}

/// Packs k.xml into a fresh out at `jobs`, with the report, through a
/// FaultFileSystem of plan; then holds out against the report with
/// qxinspect: a key file the report calls written must be there and whole,
/// and nothing else may be.
PackResult pack(const test::FaultPlan& plan, int jobs) {
  test::removeTree("out");
  test::removeTree("r.jsonl");
  test::FaultFileSystem fs(plan);
  test::Args args({"-q", "-j", std::to_string(jobs), "--report", "r.jsonl", "k.xml"});
  PackResult r;
  {
    test::CaptureFd err(2);
    test::CaptureFd out(1);
    r.status = runPacker(args.argc(), args.argv(), fs);
    r.out = out.finish();
    r.err = err.finish();
  }
  r.files = listing("out");
  r.faults = fs.faults();
  const test::ProcessResult inspect =
      test::runProcess({QX_INSPECT_PATH, "--quiet", "--report", "r.jsonl", "out"});
  if (inspect.status != 0) r.inspected = inspect.out + inspect.err;
  r.reportKept = test::fileExists("r.jsonl");
  return r;
}

size_t keyFiles(const PackResult& r) {
  size_t n = 0;
  for (const auto& [name, size] : r.files) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kdb") == 0 && size == kKeyFileSize) ++n;
  }
  return n;
}

struct FaultRow {
  std::string name;
  test::FaultPlan plan = {};
  /// Every job count gives what one job gives. Off for a fault of one call,
  /// which with more jobs may fall on a key file written ahead, and that
  /// one is made again.
  bool sameAsOneJob = true;
  /// What one job shows, so that the row is known to make the fault happen.
  std::function<void(const PackResult&)> checkOneJob = {};
  /// The report is lost (and no earlier one was there): the key files are
  /// held to the run's own count instead.
  bool reportLost = false;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

std::vector<FaultRow> rows() {
  const auto refusesFrom = [](int err, size_t written) {
    return [err, written](const PackResult& r) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(keyFiles(r), written);
      const std::string line = "out/" + deviceId(static_cast<int>(written)) + ".kdb cannot be wrote. (" +
                               std::to_string(err) + ") \n";
      EXPECT_EQ(r.out.find(line), 0u) << r.out;
    };
  };
  const auto oneFails = [](int err) {
    return [err](const PackResult& r) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(keyFiles(r), kKeyboxes - 1u);
      EXPECT_NE(r.out.find("cannot be wrote. (" + std::to_string(err) + ") \n"), std::string::npos) << r.out;
    };
  };
  // A disk with room for 12 key files and a half: the thirteenth and every
  // later one are refused, in input order, at every job count.
  const size_t disk = 12 * kKeyFileSize + kKeyFileSize / 2;
  return {
      {.name = "DiskFills", .plan = {.err = ENOSPC, .diskBytes = disk}, .checkOneJob = refusesFrom(ENOSPC, 12)},
      {.name = "QuotaRunsOut", .plan = {.err = EDQUOT, .diskBytes = disk}, .checkOneJob = refusesFrom(EDQUOT, 12)},
      // Enough descriptors for one job; many jobs run out, and the
      // committer makes the key files one after the other instead.
      {.name = "DescriptorsRunOut", .plan = {.descriptors = 12},
       .checkOneJob = [](const PackResult& r) {
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(keyFiles(r), static_cast<size_t>(kKeyboxes));
       }},
      {.name = "OneNameCannotBeMade", .plan = {.err = ENOSPC, .name = deviceId(7) + ".kdb"},
       .checkOneJob = oneFails(ENOSPC)},
      // An anonymous file that cannot be made gives way to a named one.
      {.name = "OneCreateFails", .plan = {.err = EMFILE, .nthCreate = 9},
       .checkOneJob = [](const PackResult& r) {
         EXPECT_EQ(r.status, 0) << r.err;
         EXPECT_EQ(keyFiles(r), static_cast<size_t>(kKeyboxes));
       }},
      {.name = "OneWriteFails", .plan = {.err = ENOSPC, .nthWrite = 9}, .sameAsOneJob = false,
       .checkOneJob = oneFails(ENOSPC)},
      // The report's disk fills: the report goes, the key files stay, and
      // the run fails for it.
      {.name = "ReportLineCannotBeWritten", .plan = {.err = ENOSPC, .nthLine = 5},
       .checkOneJob = [](const PackResult& r) {
         EXPECT_EQ(r.status, 1);
         EXPECT_EQ(keyFiles(r), static_cast<size_t>(kKeyboxes));
         EXPECT_NE(r.err.find("qxpacker: cannot write report r.jsonl: " + std::string(std::strerror(ENOSPC)) + "\n"),
                   std::string::npos)
             << r.err;
       },
       .reportLost = true},
  };
}

class FileSystemFaultTest : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FileSystemFaultTest, NoKeyFileWrongAndNoFailureCountedAsWritten) {
  const FaultRow& row = GetParam();
  test::ScopedTempDir dir;
  std::vector<std::string> keyboxes;
  for (int i = 0; i < kKeyboxes; ++i) keyboxes.push_back(test::keyboxXml(deviceId(i), test::rsaTestKey(), test::ecTestKey()));
  test::writeFile("k.xml", test::dataFileXml(kKeyboxes, keyboxes));

  // The run's report stands for what it wrote; without one, its summary.
  const auto agrees = [&row](const PackResult& r) {
    EXPECT_EQ(r.reportKept, !row.reportLost);
    if (!row.reportLost) {
      EXPECT_EQ(r.inspected, "");
    } else {
      EXPECT_NE(r.err.find("qxpacker: " + std::to_string(keyFiles(r)) + " key files written"), std::string::npos)
          << r.err;
    }
  };
  const PackResult one = pack(row.plan, 1);
  int faults = one.faults;
  agrees(one);
  row.checkOneJob(one);
  for (const int jobs : {2, 4, 16}) {
    SCOPED_TRACE("at -j " + std::to_string(jobs));
    const PackResult many = pack(row.plan, jobs);
    faults += many.faults;
    agrees(many);
    if (row.sameAsOneJob) {
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.err, one.err);
      EXPECT_EQ(many.files, one.files);
    } else {
      // Whatever became of the key file the fault fell on, the exit status
      // and the count say it.
      EXPECT_EQ(many.status, keyFiles(many) == static_cast<size_t>(kKeyboxes) ? 0 : 1) << many.err;
      EXPECT_NE(many.err.find("qxpacker: " + std::to_string(keyFiles(many)) + " key files written"),
                std::string::npos)
          << many.err;
    }
  }
  EXPECT_GT(faults, 0) << "the plan never failed a call";
}

INSTANTIATE_TEST_SUITE_P(Faults, FileSystemFaultTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& param) { return param.param.name; });

}  // namespace
}  // namespace qx
