#include "cli/run_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const uint8_t kDigest[32] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30,
                             0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0,
                             0xf0, 0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87};
constexpr char kDigestHex[] = "00017f80abcdefff102030405060708090a0b0c0d0e0f00f1e2d3c4b5a697887";

std::vector<std::string> fieldNames(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

/// The report file's lines, each parsed; a line that is not JSON fails.
std::vector<ordered_json> parseLines(const std::string& text) {
  std::vector<ordered_json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(ordered_json::parse(line));
  return lines;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t permissions(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ReportLines, KeyboxFieldsFollowItsStatus) {
  KeyboxOutcome written{0, "batch.xml", 0, "qx-0001", KeyboxStatus::kWritten, "out/qx-0001.kdb", kDigest, ""};
  KeyboxOutcome skipped{0, "batch.xml", 1, "qx-0002", KeyboxStatus::kSkipped, "", nullptr,
                       "rsa certificate 2 does not decode"};
  KeyboxOutcome failed{0, "batch.xml", 2, "qx-0003", KeyboxStatus::kFailed, "out/qx-0003.kdb", kDigest,
                      "out/qx-0003.kdb cannot be wrote. (28) \n"};

  const ordered_json w = ordered_json::parse(reportKeyboxLine(written));
  EXPECT_EQ(fieldNames(w), (std::vector<std::string>{"data_file", "index", "device_id", "status", "key_file",
                                                     "record_sha256"}));
  EXPECT_EQ(w["data_file"], "batch.xml");
  EXPECT_EQ(w["index"], 0);
  EXPECT_EQ(w["device_id"], "qx-0001");
  EXPECT_EQ(w["status"], "written");
  EXPECT_EQ(w["key_file"], "out/qx-0001.kdb");
  EXPECT_EQ(w["record_sha256"], kDigestHex);

  const ordered_json s = ordered_json::parse(reportKeyboxLine(skipped));
  EXPECT_EQ(fieldNames(s), (std::vector<std::string>{"data_file", "index", "device_id", "status", "reason"}));
  EXPECT_EQ(s["index"], 1);
  EXPECT_EQ(s["status"], "skipped");
  EXPECT_EQ(s["reason"], "rsa certificate 2 does not decode");

  // A failed write names no key file and no digest: nothing was written. The
  // failure line loses its line break, nothing else.
  const ordered_json f = ordered_json::parse(reportKeyboxLine(failed));
  EXPECT_EQ(fieldNames(f), fieldNames(s));
  EXPECT_EQ(f["status"], "failed");
  EXPECT_EQ(f["reason"], "out/qx-0003.kdb cannot be wrote. (28) ");

  for (const KeyboxOutcome* k : {&written, &skipped, &failed})
    EXPECT_EQ(reportKeyboxLine(*k).find('\n'), std::string::npos);
}

TEST(ReportLines, DataFileErrorAndClosing) {
  const ordered_json e = ordered_json::parse(reportDataFileErrorLine("gone.xml", "No such file or directory"));
  EXPECT_EQ(e.dump(), R"({"data_file":"gone.xml","status":"error","reason":"No such file or directory"})");

  ReportTotals totals;
  totals.written = 100000;
  totals.skipped = 3;
  totals.dataFilesWithErrors = 1;
  totals.exitStatus = 1;
  EXPECT_EQ(reportClosingLine(totals), R"({"written":100000,"skipped":3,"data_files_with_errors":1,"exit_status":1})");
}

// Identifiers, paths and reasons come from outside: the line stays one line
// of valid JSON whatever bytes they hold.
TEST(ReportLines, OutsideTextStaysOneValidLine) {
  const std::string id = "id\n{\"status\":\"written\"}\xff";
  KeyboxOutcome k{0, "dir/\xe9t\xe9.xml", 4, id, KeyboxStatus::kSkipped, "", nullptr, "device identifier \"x\ty\""};
  const std::string line = reportKeyboxLine(k);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const ordered_json j = ordered_json::parse(line);
  EXPECT_EQ(j["device_id"], "id\n{\"status\":\"written\"}\xc3\xbf");
  EXPECT_EQ(j["data_file"], "dir/\xc3\xa9t\xc3\xa9.xml");
  EXPECT_EQ(j["status"], "skipped");
  EXPECT_EQ(j["reason"], "device identifier \"x\ty\"");
}

class RunReportTest : public ::testing::Test {
 protected:
  test::ScopedTempDir dir;
  std::string error;
};

// Where the file system has no anonymous files the report is built under a
// temporary name beside it from the start.
TEST_F(RunReportTest, LinesReachTheFileAsTheyAreAddedThenItIsRenamed) {
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error, false)) << error;
  ASSERT_TRUE(report.isOpen());
  const std::string temporary = report.temporaryPath();
  EXPECT_EQ(temporary.rfind("./.run.jsonl.report.", 0), 0u) << temporary;
  EXPECT_EQ(permissions(temporary), 0600u);
  EXPECT_FALSE(test::fileExists("run.jsonl"));

  KeyboxOutcome k{0, "a.xml", 0, "qx-0001", KeyboxStatus::kWritten, "out/qx-0001.kdb", kDigest, ""};
  ASSERT_TRUE(report.addKeybox(k, &error)) << error;
  // Already in the file, for whoever follows it, before the run ends.
  EXPECT_EQ(test::readFile(temporary), reportKeyboxLine(k) + "\n");
  ASSERT_TRUE(report.addDataFileError("b.xml", "not well-formed (invalid token) at line 3", &error));

  ReportTotals totals{1, 0, 1, 1};
  ASSERT_TRUE(report.finish(totals, false, &error)) << error;
  EXPECT_FALSE(report.isOpen());
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
  EXPECT_EQ(permissions("run.jsonl"), 0600u);
  const std::vector<ordered_json> lines = parseLines(test::readFile("run.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["device_id"], "qx-0001");
  EXPECT_EQ(lines[1]["status"], "error");
  EXPECT_EQ(lines[2]["exit_status"], 1);
}

// An anonymous report has no name in the directory until it is finished, so
// nothing can be left of it; the name it then takes for the rename is
// registered for the signal handlers, and let go.
TEST_F(RunReportTest, AnAnonymousReportHasNoNameUntilItIsInPlace) {
  TempFileRegistry registry(1);
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", &registry, &error)) << error;
  EXPECT_STREQ(report.temporaryPath(), "");
  ASSERT_TRUE(report.addDataFileError("b.xml", "Is a directory", &error)) << error;
  EXPECT_TRUE(entries(".").empty());
  ASSERT_TRUE(report.finish(ReportTotals{}, true, &error)) << error;
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
  EXPECT_EQ(permissions("run.jsonl"), 0600u);
  EXPECT_EQ(parseLines(test::readFile("run.jsonl")).size(), 2u);
  EXPECT_EQ(registry.slotsInUse(), 0u);
}

// A named temporary file is in the registry while it exists: the handler of
// a termination signal removes it.
TEST_F(RunReportTest, ANamedTemporaryIsRemovedBySignalHandlers) {
  TempFileRegistry registry(1);
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", &registry, &error, false)) << error;
  EXPECT_EQ(registry.slotsInUse(), 1u);
  EXPECT_EQ(entries(".").size(), 1u);
  registry.removeAll();
  EXPECT_TRUE(entries(".").empty());
}

// The report replaces an earlier one, and a link's target beside it: the
// link stays, now leading to the report. A dangling link gets its target.
TEST_F(RunReportTest, ReplacesAnEarlierReportAndALinksTarget) {
  fs::create_directory("elsewhere");
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "named");
    test::writeFile("old.jsonl", "an earlier run\n");
    test::writeFile("elsewhere/target", "an earlier run\n");
    fs::remove("link.jsonl");
    fs::remove("dangling.jsonl");
    fs::remove("elsewhere/made");
    fs::remove("elsewhere/hop");
    ASSERT_EQ(symlink("elsewhere/target", "link.jsonl"), 0);
    ASSERT_EQ(symlink("made", "elsewhere/hop"), 0);  // a chain of two links
    ASSERT_EQ(symlink("elsewhere/hop", "dangling.jsonl"), 0);
    for (const char* path : {"old.jsonl", "link.jsonl", "dangling.jsonl"}) {
      SCOPED_TRACE(path);
      RunReport report;
      ASSERT_TRUE(report.open(path, nullptr, &error, anonymous)) << error;
      ASSERT_TRUE(report.finish(ReportTotals{}, true, &error)) << error;
      EXPECT_EQ(test::readFile(path), reportClosingLine(ReportTotals{}) + "\n");
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("link.jsonl")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("dangling.jsonl")));
    EXPECT_EQ(test::readFile("elsewhere/target"), reportClosingLine(ReportTotals{}) + "\n");
    EXPECT_EQ(test::readFile("elsewhere/made"), reportClosingLine(ReportTotals{}) + "\n");
    EXPECT_EQ(entries("elsewhere"), (std::vector<std::string>{"hop", "made", "target"}));
    EXPECT_EQ(entries("."), (std::vector<std::string>{"dangling.jsonl", "elsewhere", "link.jsonl", "old.jsonl"}));
  }
}

TEST_F(RunReportTest, TemporaryNameLiesBesideTheReportAndIsNoKeyFiles) {
  fs::create_directory("out");
  RunReport report;
  ASSERT_TRUE(report.open("out/qx-0001.kdb", nullptr, &error, false)) << error;
  const std::string temporary = report.temporaryPath();
  EXPECT_EQ(temporary.rfind("out/.qx-0001.kdb.report.", 0), 0u) << temporary;
  // The clean-up of out at a run's start leaves it.
  EXPECT_FALSE(isTempKeyFileName(temporary.substr(4)));
  ASSERT_TRUE(report.finish(ReportTotals{}, true, &error)) << error;
  EXPECT_EQ(entries("out"), std::vector<std::string>{"qx-0001.kdb"});
}

// What exists as something else than a regular file is written, never
// replaced: a device stays the device, a FIFO's reader gets the lines.
TEST_F(RunReportTest, WritesThroughADeviceAFifoAndADescriptor) {
  RunReport toNull;
  ASSERT_TRUE(toNull.open("/dev/null", nullptr, &error)) << error;
  ASSERT_TRUE(toNull.finish(ReportTotals{}, true, &error)) << error;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // so the report's open finds a reader
  ASSERT_GE(reader, 0);
  RunReport toFifo;
  ASSERT_TRUE(toFifo.open("fifo", nullptr, &error)) << error;
  ASSERT_TRUE(toFifo.finish(ReportTotals{}, true, &error)) << error;
  char buf[256];
  const ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), reportClosingLine(ReportTotals{}) + "\n");
  EXPECT_TRUE(fs::is_fifo("fifo"));
  EXPECT_EQ(entries("."), std::vector<std::string>{"fifo"});

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  RunReport toPipe;
  ASSERT_TRUE(toPipe.openDescriptor(pipeFds[1], 0, "-", &error)) << error;
  ASSERT_TRUE(toPipe.finish(ReportTotals{}, true, &error)) << error;
  const ssize_t m = read(pipeFds[0], buf, sizeof buf);
  close(pipeFds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(m, 0))), reportClosingLine(ReportTotals{}) + "\n");

  RunReport none;
  EXPECT_FALSE(none.openDescriptor(-1, EMFILE, "-", &error));
  EXPECT_EQ(error, std::string("cannot write report -: ") + std::strerror(EMFILE));
}

TEST_F(RunReportTest, OpenFailsForAMissingDirectoryOrADirectory) {
  fs::create_directory("adir");
  ASSERT_EQ(symlink("adir", "dirlink"), 0);
  const struct {
    const char* path;
    int err;
    const char* shown;  // in the message, escaped
  } cases[] = {{"missing/run.jsonl", ENOENT, "missing/run.jsonl"},
               {"adir", EISDIR, "adir"},
               {"adir/", EISDIR, "adir/"},
               {"dirlink", EISDIR, "dirlink"},
               {"", EISDIR, ""},
               {"no\nsuch\x1b[2J/run.jsonl", ENOENT, "no\\x0asuch\\x1b[2J/run.jsonl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunReport report;
    EXPECT_FALSE(report.open(c.path, nullptr, &error));
    EXPECT_EQ(error, std::string("cannot write report ") + c.shown + ": " + std::strerror(c.err));
    EXPECT_FALSE(report.isOpen());
  }
  EXPECT_EQ(entries("."), (std::vector<std::string>{"adir", "dirlink"}));
  EXPECT_TRUE(entries("adir").empty());
}

TEST_F(RunReportTest, ARenameThatFailsLeavesNothingAndSaysWhy) {
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
  // Something else takes the name meanwhile.
  fs::create_directory("run.jsonl");
  test::writeFile("run.jsonl/inside", "x");
  EXPECT_FALSE(report.finish(ReportTotals{}, false, &error));
  EXPECT_EQ(error.rfind("cannot write report run.jsonl: ", 0), 0u) << error;
  EXPECT_FALSE(report.isOpen());
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
}

/// A file size limit for the test's process, SIGXFSZ ignored so that the
/// write past it fails with EFBIG; both put back afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
  bool ok_ = false;
};

TEST_F(RunReportTest, ALineThatCannotBeWrittenClosesTheReport) {
  test::writeFile("run.jsonl", "an earlier run\n");
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
  KeyboxOutcome k{0, "a.xml", 0, "qx-0001", KeyboxStatus::kSkipped, "", nullptr, "no key"};
  {
    FileSizeLimit limit(reportKeyboxLine(k).size() + 10);
    ASSERT_TRUE(limit.ok());
    ASSERT_TRUE(report.addKeybox(k, &error)) << error;
    EXPECT_FALSE(report.addKeybox(k, &error));
  }
  EXPECT_EQ(error, std::string("cannot write report run.jsonl: ") + std::strerror(EFBIG));
  EXPECT_FALSE(report.isOpen());
  // Later lines are refused; the earlier report stays; no temporary file.
  EXPECT_FALSE(report.addKeybox(k, &error));
  EXPECT_EQ(error, "cannot write report run.jsonl: the report is not open");
  EXPECT_FALSE(report.finish(ReportTotals{}, false, &error));
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
  EXPECT_EQ(test::readFile("run.jsonl"), "an earlier run\n");
}

TEST_F(RunReportTest, AReportNeverFinishedLeavesNoTemporaryFile) {
  {
    RunReport report;
    ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
    ASSERT_TRUE(report.addDataFileError("a.xml", "Is a directory", &error));
  }
  RunReport abandoned;
  ASSERT_TRUE(abandoned.open("run.jsonl", nullptr, &error)) << error;
  abandoned.abandon();
  EXPECT_FALSE(abandoned.isOpen());
  EXPECT_STREQ(abandoned.temporaryPath(), "");
  EXPECT_TRUE(entries(".").empty());
}

}  // namespace
}  // namespace qx
