// The process settings every tool makes for itself, seen from outside: a
// running packer can leave no core dump, a closed pipe on standard output
// is reported like any failed write instead of killing the tool, and a
// standard stream the tool was started without changes nothing it writes.
// (The file size limit is a row of the fault table.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "testutil.h"

namespace qx {
namespace {

constexpr unsigned kGuardSeconds = 60;  // a tool that blocks is killed, never waited for
// Keyboxes enough that the packer's standard output (about 440 bytes a
// keybox) cannot fit in a pipe: it is still running, or still has to write,
// when the test looks at it.
constexpr int kKeyboxes = 400;

/// A tool run with its standard output on a pipe that the test reads when it
/// chooses, and its standard error in a file.
class PipedTool {
 public:
  /// Starts argv; with asUser set, as that user and group.
  PipedTool(const std::vector<std::string>& argv, const std::optional<test::UnprivilegedUser>& asUser = std::nullopt) {
    errPath_ = scratch_.path() + "/err";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) throw std::runtime_error("cannot make the standard error file");
    test::ChildSpec how;
    how.argv = argv;
    how.out = out[1];
    how.err = err;
    how.asUser = asUser;
    how.guardSeconds = kGuardSeconds;
    pid_ = test::startChild(how);
    close(err);
    close(out[1]);
    out_ = out[0];
  }
  ~PipedTool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
    if (out_ >= 0) close(out_);
  }
  PipedTool(const PipedTool&) = delete;
  PipedTool& operator=(const PipedTool&) = delete;

  pid_t pid() const { return pid_; }

  /// Reads standard output up to and with the next line break.
  std::string readLine() {
    std::string line;
    char c = 0;
    while (read(out_, &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }

  /// Closes the reading end, as `head` does once it has its lines.
  void closeOutput() {
    close(out_);
    out_ = -1;
  }

  /// Reads the rest of standard output (unless it was closed), waits for the
  /// tool and collects what it did.
  test::ProcessResult finish() {
    test::ProcessResult result;
    char buf[65536];
    for (ssize_t n; out_ >= 0 && (n = read(out_, buf, sizeof buf)) != 0;) {
      if (n > 0) result.out.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR) break;
    }
    result.status = test::waitChild(pid_);
    pid_ = -1;
    result.err = test::readFile(errPath_);
    return result;
  }

 private:
  test::ScopedTempDir scratch_{false};
  std::string errPath_;
  pid_t pid_ = -1;
  int out_ = -1;
};

/// Writes a data file of kKeyboxes keyboxes, "dev-0000" onwards.
void writeDataFile(const std::string& path) {
  std::vector<std::string> keyboxes;
  for (int i = 0; i < kKeyboxes; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "dev-%04d", i);
    keyboxes.push_back(test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()));
  }
  test::writeFile(path, test::dataFileXml(kKeyboxes, keyboxes));
}

size_t keyFilesIn(const std::string& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) n += entry.path().extension() == ".kdb";
  return n;
}

std::string summary(int written) {
  return "qxpacker: " + std::to_string(written) + " key files written, 0 keyboxes skipped, 0 data files with errors\n";
}

/// The "Max core file size" line of /proc/<pid>/limits, spaces squeezed.
std::string coreLimitOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream words(line);
    std::string squeezed;
    for (std::string word; words >> word;) squeezed += (squeezed.empty() ? "" : " ") + word;
    return squeezed;
  }
  return "no core limit line";
}

// Core dumps are off in the packer itself, whatever its caller allows. The
// dumpable flag shows from outside too: the kernel makes a process that may
// not dump owned by root in /proc, so the packer runs as another user than
// root for that (as `nobody` when the test runs as root).
TEST(Hardening, RunningPackerLeavesNoCoreDump) {
  test::ScopedTempDir dir;
  writeDataFile("data.xml");
  std::optional<test::UnprivilegedUser> nobody;
  if (geteuid() == 0) {
    std::string missing;
    nobody = test::unprivilegedUser(&missing);
    ASSERT_TRUE(nobody) << missing;
    test::giveTree(dir.path(), *nobody);
  }
  PipedTool packer({test::packerPath(), dir.path() + "/data.xml"}, nobody);
  // Once the first line is there the packer is past main's first statement;
  // its output does not fit in the pipe, so it cannot have ended.
  if (packer.readLine().empty()) {
    const test::ProcessResult r = packer.finish();
    FAIL() << "the packer" << (nobody ? " (run as nobody)" : "") << " printed nothing on standard output; status "
           << r.status << ", standard error: " << r.err;
  }
  EXPECT_EQ(coreLimitOf(packer.pid()), "Max core file size 0 0 bytes");
  struct stat st;
  ASSERT_EQ(stat(("/proc/" + std::to_string(packer.pid()) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the packer is still dumpable";
  const test::ProcessResult r = packer.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, summary(kKeyboxes));
}

/// One tool whose reader goes away after the first line, as `tool | head -n1`.
struct ClosedPipeCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string err;  // all of standard error
};

// The closed pipe is a failed write like any other: each tool says so, and the
// packer goes on to write every key file.
TEST(Hardening, ClosedPipeIsAFailedWrite) {
  test::ScopedTempDir dir;
  writeDataFile("data.xml");
  const ClosedPipeCase cases[] = {
      {"qxpacker", {test::packerPath(), "data.xml"}, 1,
       "qxpacker: cannot write standard output: Broken pipe\n" + summary(kKeyboxes)},
      {"qxinspect", {QX_INSPECT_PATH, "out"}, 2, "qxinspect: cannot write the report\n"},
      {"keyboxgen", {QX_KEYBOXGEN_PATH, "--count", "50"}, 1, "keyboxgen: cannot write standard output: Broken pipe\n"},
  };
  for (const ClosedPipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipedTool tool(c.args);
    EXPECT_FALSE(tool.readLine().empty());
    tool.closeOutput();
    const test::ProcessResult r = tool.finish();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(keyFilesIn("out"), static_cast<size_t>(kKeyboxes));
}

/// One tool run with a standard stream closed.
struct ClosedStreamCase {
  std::string name;
  std::vector<std::string> args;  // run in a directory of its own holding data.xml
  bool packs;                     // a packer run: its key files and report are compared too
};

// A tool started with standard output or standard error closed does what it
// does with both open: the same status, the same text on the stream that is
// open, and (the packer) the same report and key files that pass
// qxinspect. Nothing it opens takes the closed stream's number, so none of
// its messages lands in a key file or the report, and writing to the closed
// stream is no failure. The data file packed twice gives a warning on
// standard error per keybox.
TEST(Hardening, AClosedStandardStreamChangesNothingWritten) {
  test::ScopedTempDir data(false);
  writeDataFile(data.path() + "/data.xml");
  // The key files qxinspect reads, the same bytes in every directory (their
  // time stamps show in its lines).
  ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "data.xml"}, data.path()).status, 0);
  const ClosedStreamCase cases[] = {
      {"qxpacker", {test::packerPath(), "-j", "8", "--report", "run.jsonl", "data.xml", "data.xml"}, true},
      {"qxpacker -j 1", {test::packerPath(), "-j", "1", "--report", "run.jsonl", "data.xml"}, true},
      {"qxinspect", {QX_INSPECT_PATH, "-j", "8", "out"}, false},
      {"keyboxgen", {QX_KEYBOXGEN_PATH, "--count", "3"}, false},
  };
  for (const ClosedStreamCase& c : cases) {
    // Each run in a directory of its own, with the packed out for qxinspect.
    std::vector<std::unique_ptr<test::ScopedTempDir>> dirs;
    test::ProcessResult results[3];
    for (int run = 0; run < 3; ++run) {  // streams open, then fd 1 closed, then fd 2
      dirs.push_back(std::make_unique<test::ScopedTempDir>(false));
      const std::string dir = dirs.back()->path();
      std::filesystem::copy_file(data.path() + "/data.xml", dir + "/data.xml");
      if (!c.packs) std::filesystem::copy(data.path() + "/out", dir + "/out");
      results[run] = test::runProcess(c.args, dir, run == 0 ? -1 : run);
    }
    for (int closed = 1; closed <= 2; ++closed) {
      SCOPED_TRACE(c.name + (closed == 1 ? " >&-" : " 2>&-"));
      const test::ProcessResult& r = results[closed];
      EXPECT_EQ(r.status, results[0].status) << r.err;
      if (closed == 1) {
        EXPECT_EQ(r.err, results[0].err);
      } else if (c.name == "keyboxgen") {
        EXPECT_FALSE(r.out.empty());  // new keys each run: only their presence compares
      } else {
        EXPECT_EQ(test::maskCrcs(r.out), test::maskCrcs(results[0].out));
      }
      if (!c.packs) continue;
      const std::string dir = dirs[static_cast<size_t>(closed)]->path();
      // The same report, but for each run's own times and run key.
      const auto ownFactsOut = [](const std::string& report) {
        return std::regex_replace(report, std::regex(R"re("(started|ended|run_key_id)":"[^"]*")re"), "");
      };
      EXPECT_EQ(ownFactsOut(test::readFile(dir + "/run.jsonl")),
                ownFactsOut(test::readFile(dirs[0]->path() + "/run.jsonl")));
      EXPECT_EQ(keyFilesIn(dir + "/out"), static_cast<size_t>(kKeyboxes));
      const test::ProcessResult inspect = test::runProcess({QX_INSPECT_PATH, "--quiet", "out"}, dir);
      EXPECT_EQ(inspect.status, 0) << inspect.out << inspect.err;
    }
  }
}

}  // namespace
}  // namespace qx
