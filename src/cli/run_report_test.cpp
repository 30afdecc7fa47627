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
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/report_test_support.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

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

class RunReportTest : public ::testing::Test {
 protected:
  test::ScopedTempDir dir;
  std::string error;
};

/// The closing object of a report's text: its last line.
ordered_json closingOf(const std::string& text) {
  const std::vector<ordered_json> lines = parseLines(text);
  return lines.empty() ? ordered_json() : lines.back();
}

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

  const KeyboxOutcome k = outcomeOf(KeyboxStatus::kWritten, 0, "qx-0001", "out/qx-0001.kdb", kDigest);
  ASSERT_TRUE(report.addKeybox(k, &error)) << error;
  // Already in the file, for whoever follows it, before the run ends.
  EXPECT_EQ(test::readFile(temporary), reportKeyboxLine(k) + "\n");
  ASSERT_TRUE(report.addDataFileError("b.xml", "not well-formed (invalid token) at line 3", &error));

  ASSERT_TRUE(report.finish(1, false, &error)) << error;
  EXPECT_FALSE(report.isOpen());
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
  EXPECT_EQ(permissions("run.jsonl"), 0600u);
  const std::vector<ordered_json> lines = parseLines(test::readFile("run.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["device_id"], "qx-0001");
  EXPECT_EQ(lines[1]["status"], "error");
  EXPECT_EQ(lines[2]["exit_status"], 1);
}

// The closing object counts the objects before it, whatever the run's own
// tally says, and carries the facts it was given.
TEST_F(RunReportTest, TheClosingObjectCountsTheLinesBeforeIt) {
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
  RunFacts facts;
  facts.version = "9.9";
  facts.runKeyId = "0123456789abcdef";
  report.setFacts(facts);
  KeyboxOutcome replacing = outcomeOf(KeyboxStatus::kWritten, 1, "a", "out/a.kdb", kDigest);
  replacing.replacesEarlier = true;
  for (const KeyboxOutcome& k :
       {outcomeOf(KeyboxStatus::kWritten, 0, "a", "out/a.kdb", kDigest), replacing,
        outcomeOf(KeyboxStatus::kPresent, 2, "b", "out/b.kdb", kDigest),
        outcomeOf(KeyboxStatus::kSkipped, 3, "c", "", nullptr, "no key"),
        outcomeOf(KeyboxStatus::kFailed, 4, "d", "out/d.kdb", nullptr, "cannot write out/d.kdb: Is a directory")})
    ASSERT_TRUE(report.addKeybox(k, &error)) << error;
  ASSERT_TRUE(report.addDataFileError("gone.xml", "No such file or directory", &error));
  report.addDataFile({"batch.xml", std::string(64, 'e'), 100, 5});
  ASSERT_TRUE(report.finish(1, false, &error)) << error;
  const ordered_json closing = closingOf(test::readFile("run.jsonl"));
  for (const auto& [name, value] : std::vector<std::pair<std::string, int>>{
           {"written", 2}, {"replaced", 1}, {"skipped", 1}, {"failed", 1}, {"present", 1},
           {"data_files_with_errors", 1}, {"exit_status", 1}})
    EXPECT_EQ(closing[name], value) << name;
  EXPECT_EQ(closing["version"], "9.9");
  EXPECT_EQ(closing["run_key_id"], "0123456789abcdef");
  EXPECT_EQ(closing["data_files"][0]["name"], "batch.xml");
  EXPECT_FALSE(closing.contains("interrupted"));
}

// An anonymous report has no name in the directory until it is finished, so
// nothing can be left of it; the name it then takes for the rename is
// registered for the signal handlers, and let go.
TEST_F(RunReportTest, AnAnonymousReportHasNoNameUntilItIsInPlace) {
  TempFileRegistry registry(1);
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", &registry, &error)) << error;
  EXPECT_EQ(report.temporaryPath(), "");
  ASSERT_TRUE(report.addDataFileError("b.xml", "Is a directory", &error)) << error;
  EXPECT_TRUE(entries(".").empty());
  ASSERT_TRUE(report.finish(0, true, &error)) << error;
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

TEST_F(RunReportTest, ReplacesAnEarlierReport) {
  for (const bool anonymous : {true, false}) {
    SCOPED_TRACE(anonymous ? "anonymous" : "named");
    test::writeFile("old.jsonl", "an earlier run\n");
    RunReport report;
    ASSERT_TRUE(report.open("old.jsonl", nullptr, &error, anonymous)) << error;
    ASSERT_TRUE(report.finish(0, true, &error)) << error;
    EXPECT_EQ(closingOf(test::readFile("old.jsonl"))["exit_status"], 0);
    EXPECT_EQ(entries("."), std::vector<std::string>{"old.jsonl"});
  }
}

// FILE is never followed: a link there, whatever it leads to, is refused
// and it and its target stay as they were; so is anything but a regular
// file, a device or the runner's own FIFO. Nothing is left beside them.
TEST_F(RunReportTest, ARefusedNameIsLeftAsItWas) {
  fs::create_directory("elsewhere");
  test::writeFile("elsewhere/target", "the runner's file\n");
  ASSERT_EQ(symlink("elsewhere/target", "link.jsonl"), 0);
  ASSERT_EQ(symlink("elsewhere/made", "dangling.jsonl"), 0);
  ASSERT_EQ(symlink("elsewhere", "dirlink"), 0);
  ASSERT_EQ(symlink("/dev/null", "nulllink"), 0);
  ASSERT_EQ(mkfifo("lonely.fifo", 0600), 0);
  test::bindUnixSocket("sock");
  const struct {
    const char* path;
    const char* reason;
  } cases[] = {{"link.jsonl", "is a symbolic link"},
               {"dangling.jsonl", "is a symbolic link"},
               {"dirlink", "is a symbolic link"},
               {"nulllink", "is a symbolic link"},
               {"lonely.fifo", "no reader"},
               {"sock", "is not a regular file"},
               {"elsewhere", std::strerror(EISDIR)},
               {"elsewhere/", std::strerror(EISDIR)},
               {"", std::strerror(EISDIR)},
               {"missing/run.jsonl", std::strerror(ENOENT)}};
  for (const bool anonymous : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      RunReport report;
      EXPECT_FALSE(report.open(c.path, nullptr, &error, anonymous));
      EXPECT_EQ(error, std::string("cannot write report ") + c.path + ": " + c.reason);
      EXPECT_FALSE(report.isOpen());
    }
  }
  EXPECT_EQ(entries("."), (std::vector<std::string>{"dangling.jsonl", "dirlink", "elsewhere", "link.jsonl",
                                                    "lonely.fifo", "nulllink", "sock"}));
  EXPECT_EQ(entries("elsewhere"), std::vector<std::string>{"target"});
  EXPECT_EQ(test::readFile("elsewhere/target"), "the runner's file\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("link.jsonl")));

  // The name is shown escaped.
  RunReport report;
  EXPECT_FALSE(report.open("no\nsuch\x1b[2J/run.jsonl", nullptr, &error));
  EXPECT_EQ(error, std::string("cannot write report no\\x0asuch\\x1b[2J/run.jsonl: ") + std::strerror(ENOENT));
}

// Another user's FIFO is refused, reader or not: it would hand them the
// report. Needs root to make one.
TEST_F(RunReportTest, AnotherUsersFifoIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a FIFO of another user needs root";
  std::string missing;
  const std::optional<test::UnprivilegedUser> other = test::unprivilegedUser(&missing);
  if (!other) GTEST_SKIP() << missing;
  ASSERT_EQ(mkfifo("theirs.fifo", 0666), 0);
  ASSERT_EQ(chown("theirs.fifo", other->uid, other->gid), 0);
  const int reader = ::open("theirs.fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  RunReport report;
  EXPECT_FALSE(report.open("theirs.fifo", nullptr, &error));
  EXPECT_EQ(error, "cannot write report theirs.fifo: is a FIFO of another user");
  char buf[16];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);  // nothing came through
  close(reader);
}

TEST_F(RunReportTest, TemporaryNameLiesBesideTheReportAndIsNoKeyFiles) {
  fs::create_directory("out");
  RunReport report;
  ASSERT_TRUE(report.open("out/qx-0001.kdb", nullptr, &error, false)) << error;
  const std::string temporary = report.temporaryPath();
  EXPECT_EQ(temporary.rfind("out/.qx-0001.kdb.report.", 0), 0u) << temporary;
  // The clean-up of out at a run's start leaves it.
  EXPECT_FALSE(isTempKeyFileName(temporary.substr(4)));
  ASSERT_TRUE(report.finish(0, true, &error)) << error;
  EXPECT_EQ(entries("out"), std::vector<std::string>{"qx-0001.kdb"});
}

// What exists as a device or the runner's FIFO is written, never replaced:
// a device stays the device, a FIFO's reader gets the lines.
TEST_F(RunReportTest, WritesThroughADeviceAFifoAndADescriptor) {
  RunReport toNull;
  ASSERT_TRUE(toNull.open("/dev/null", nullptr, &error)) << error;
  ASSERT_TRUE(toNull.finish(0, true, &error)) << error;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // so the report's open finds a reader
  ASSERT_GE(reader, 0);
  RunReport toFifo;
  ASSERT_TRUE(toFifo.open("fifo", nullptr, &error)) << error;
  ASSERT_TRUE(toFifo.finish(0, true, &error)) << error;
  char buf[4096];
  const ssize_t n = read(reader, buf, sizeof buf);
  close(reader);
  EXPECT_EQ(closingOf(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))))["exit_status"], 0);
  EXPECT_TRUE(fs::is_fifo("fifo"));
  EXPECT_EQ(entries("."), std::vector<std::string>{"fifo"});

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  RunReport toPipe;
  ASSERT_TRUE(toPipe.openDescriptor(pipeFds[1], 0, "-", &error)) << error;
  ASSERT_TRUE(toPipe.finish(0, true, &error)) << error;
  const ssize_t m = read(pipeFds[0], buf, sizeof buf);
  close(pipeFds[0]);
  EXPECT_EQ(closingOf(std::string(buf, static_cast<size_t>(std::max<ssize_t>(m, 0))))["exit_status"], 0);

  RunReport none;
  EXPECT_FALSE(none.openDescriptor(-1, EMFILE, "-", &error));
  EXPECT_EQ(error, std::string("cannot write report -: ") + std::strerror(EMFILE));
}

TEST_F(RunReportTest, ARenameThatFailsLeavesNothingAndSaysWhy) {
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
  // Something else takes the name meanwhile.
  fs::create_directory("run.jsonl");
  test::writeFile("run.jsonl/inside", "x");
  EXPECT_FALSE(report.finish(0, false, &error));
  EXPECT_EQ(error.rfind("cannot write report run.jsonl: ", 0), 0u) << error;
  EXPECT_FALSE(report.isOpen());
  EXPECT_EQ(entries("."), std::vector<std::string>{"run.jsonl"});
}

// A link planted after the report was opened is replaced by the rename,
// never followed: its target stays as it was.
TEST_F(RunReportTest, ALinkPlantedMeanwhileIsReplacedNotFollowed) {
  test::writeFile("target", "the runner's file\n");
  RunReport report;
  ASSERT_TRUE(report.open("run.jsonl", nullptr, &error)) << error;
  ASSERT_EQ(symlink("target", "run.jsonl"), 0);
  ASSERT_TRUE(report.finish(0, false, &error)) << error;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status("run.jsonl")));
  EXPECT_EQ(test::readFile("target"), "the runner's file\n");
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
  const KeyboxOutcome k = outcomeOf(KeyboxStatus::kSkipped, 0, "qx-0001", "", nullptr, "no key");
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
  EXPECT_FALSE(report.finish(0, false, &error));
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
  EXPECT_EQ(abandoned.temporaryPath(), "");
  EXPECT_TRUE(entries(".").empty());
}

}  // namespace
}  // namespace qx
