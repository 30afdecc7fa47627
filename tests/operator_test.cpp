// What an operator sees: --version, --quiet and the progress line of the
// built qxpacker, on pipes and on a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;

std::string summary(int written, int skipped, int files) {
  return "qxpacker: " + std::to_string(written) + " key files written, " + std::to_string(skipped) +
         " keyboxes skipped, " + std::to_string(files) + " data files with errors\n";
}

std::string examplePath() { return test::fixture("../../examples/keyboxes.xml"); }

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

std::vector<std::string> keyFiles() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("out", ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- --version ------------------------------------------------------------------

TEST(VersionTest, PrintsTheVersionLineAndNothingElse) {
  for (const char* flag : {"--version", "-V"}) {
    test::ScopedTempDir dir;
    test::writeFile("k.xml", test::dataFileXml(1, {keybox("qx-a")}));
    const test::ProcessResult r = test::runProcess({test::packerPath(), "k.xml", flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "qxpacker " QX_VERSION "\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
    EXPECT_FALSE(test::fileExists("out")) << flag;
  }
}

// ---- --quiet ----------------------------------------------------------------------

TEST(QuietTest, CleanFilePrintsOnlyTheSummary) {
  for (const char* flag : {"--quiet", "-q"}) {
    test::ScopedTempDir dir;
    const test::ProcessResult r = test::runProcess({test::packerPath(), flag, examplePath()});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, summary(2, 0, 0)) << flag;
    EXPECT_EQ(keyFiles(), (std::vector<std::string>{"qx-example-0001.kdb", "qx-example-0002.kdb"})) << flag;
  }
}

/// A quiet run with a problem: only the problem's own message, on the stream
/// it always uses, and the summary.
struct QuietCase {
  const char* name;
  std::string data;         // k.xml
  bool outIsAFile;          // "out" is in the way
  int status;
  std::string out;
  std::string err;          // before the summary
  std::string summaryLine;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

std::vector<QuietCase> quietCases() {
  const std::string twoDeclaredOneGiven = test::dataFileXml(2, {keybox("qx-a")});
  std::string longCount = test::dataFileXml(1, {keybox("qx-a")});
  const std::string count = "<NumberOfKeyboxes>1</NumberOfKeyboxes>";
  longCount.replace(longCount.find(count), count.size(),
                    "<NumberOfKeyboxes>" + std::string(200, '0') + "1</NumberOfKeyboxes>");
  const std::string noEcKey =
      "  <Keybox DeviceID=\"qx-n\">\n    <Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\"></PrivateKey>"
      "<NumberOfCertificates>0</NumberOfCertificates></Key>\n" +
      keybox("x").substr(keybox("x").find("    <Key algorithm=\"rsa\""));
  const std::string broken = test::dataFileXml(2, {keybox("qx-a"), "  <Keybox DeviceID=\"qx-b\">\n  </Keyboxx>\n"});
  const size_t brokenLine =
      1 + static_cast<size_t>(std::count(broken.begin(), broken.begin() + static_cast<long>(broken.find("</Keyboxx>")), '\n'));
  return {
      {"RefusedKeybox", test::dataFileXml(2, {keybox("qx/a"), keybox("qx-b")}), false, 1, "",
       "Error: keybox \"qx/a\" skipped: device identifier contains '/'\n", summary(1, 1, 0)},
      {"KeyboxWithoutAnEcKey", test::dataFileXml(1, {noEcKey}), false, 0, "",
       "Warning: keybox \"qx-n\" has no ecdsa key\n", summary(1, 0, 0)},
      {"DeclaredCountDiffers", twoDeclaredOneGiven, false, 1,
       "Error: the number of keys is not equal to                total keys in keybox.xml.2:1",
       "Error: data file k.xml declares 2 keyboxes and holds 1\n", summary(1, 0, 1)},
      // Read once by the pre-scan and once by the full read.
      {"CountTextTooLong", longCount, false, 0, "warning: too many keys in a file.warning: too many keys in a file.", "",
       summary(1, 0, 0)},
      {"KeyFileCannotBeWritten", test::dataFileXml(1, {keybox("qx-a")}), true, 1,
       "out/qx-a.kdb cannot be wrote. (" + std::to_string(ENOTDIR) + ") \n",
       "Error: keybox \"qx-a\" not written: cannot write out/qx-a.kdb: " + std::string(std::strerror(ENOTDIR)) + "\n",
       summary(0, 1, 0)},
      {"XmlError", broken, false, 1, "", "k.xml: mismatched tag at line " + std::to_string(brokenLine) + " \n",
       summary(1, 0, 1)},
  };
}

class QuietProblemTest : public ::testing::TestWithParam<QuietCase> {};

TEST_P(QuietProblemTest, KeepsEveryProblemMessage) {
  const QuietCase& c = GetParam();
  test::ScopedTempDir dir;
  test::writeFile("k.xml", c.data);
  if (c.outIsAFile) test::writeFile("out", "in the way");
  const test::ProcessResult r = test::runProcess({test::packerPath(), "-q", "k.xml"});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err + c.summaryLine);
}

INSTANTIATE_TEST_SUITE_P(Operator, QuietProblemTest, ::testing::ValuesIn(quietCases()),
                         [](const ::testing::TestParamInfo<QuietCase>& instance) {
                           return std::string(instance.param.name);
                         });

// ---- Progress -----------------------------------------------------------------------

// Standard error on a pipe or a file: not one byte of progress, even though
// every keybox of the run ticks the line.
TEST(ProgressTest, NoneOnAStandardErrorThatIsNoTerminal) {
  test::ScopedTempDir dir;
  std::vector<std::string> keyboxes;
  for (int i = 0; i < 20; ++i) keyboxes.push_back(keybox("qx-" + std::to_string(i)));
  test::writeFile("k.xml", test::dataFileXml(20, keyboxes));
  const test::ProcessResult r = test::runProcess({test::packerPath(), "k.xml", examplePath()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, summary(22, 0, 0));
}

/// What a run on a pseudo-terminal wrote to it.
struct TerminalRun {
  int status = -1;
  std::string terminal;  // every byte, as the terminal got them
};

/// Runs qxpacker with standard error (and standard input) on a fresh
/// pseudo-terminal 200 columns wide; standard output goes to `stdoutFile`,
/// or to the terminal too when that is empty.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::string& stdoutFile) {
  std::vector<std::string> argv{test::packerPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  struct winsize size {};
  size.ws_row = 24;
  size.ws_col = 200;
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return {};
  if (pid == 0) {
    if (!stdoutFile.empty()) {
      const int out = open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0) _exit(126);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  TerminalRun run;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      run.terminal.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the child has closed the terminal
    }
  }
  close(master);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return run;
}

/// The lines a terminal shows once it has taken every byte: printable text,
/// carriage return, line feed and "erase to the end of the line" (the only
/// control sequence the packer may send). Anything else fails the test.
std::vector<std::string> screenOf(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (++row == lines.size()) lines.emplace_back();
    } else if (c == '\033') {
      if (bytes.compare(i, 3, "\033[K") != 0) {
        ADD_FAILURE() << "unexpected control sequence at byte " << i;
        return lines;
      }
      lines[row].resize(std::min(lines[row].size(), column));
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      ADD_FAILURE() << "unexpected control character " << static_cast<int>(c) << " at byte " << i;
      return lines;
    } else {
      if (lines[row].size() <= column) lines[row].resize(column + 1, ' ');
      lines[row][column++] = c;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(ProgressTest, TerminalShowsTheLineAndEndsWithOnlyTheSummary) {
  test::ScopedTempDir dir;
  test::writeFile("keyboxes.xml", test::readFile(examplePath()));
  const TerminalRun run = runOnTerminal({"keyboxes.xml"}, dir.path() + "/stdout");
  EXPECT_EQ(run.status, 0);
  // Drawn when the first keybox is done, then taken away.
  EXPECT_NE(run.terminal.find("\r\033[Kkeyboxes.xml: 1/2 keyboxes, "), std::string::npos) << run.terminal;
  EXPECT_NE(run.terminal.find(" keyboxes/s\r\033[K"), std::string::npos) << run.terminal;
  EXPECT_EQ(screenOf(run.terminal), std::vector<std::string>{summary(2, 0, 0).substr(0, summary(2, 0, 0).size() - 1)});
  // Standard output is what it always is.
  EXPECT_EQ(test::readFile("stdout").substr(0, 6), "55488 ");
  EXPECT_EQ(keyFiles(), (std::vector<std::string>{"qx-example-0001.kdb", "qx-example-0002.kdb"}));
}

TEST(ProgressTest, MessagesOnTheTerminalNeverShareTheLine) {
  test::ScopedTempDir dir;
  test::writeFile("k.xml", test::dataFileXml(3, {keybox("qx-a"), keybox("qx/b"), keybox("qx-c")}));
  const TerminalRun run = runOnTerminal({"k.xml"}, dir.path() + "/stdout");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.terminal.find("k.xml: 1/3 keyboxes"), std::string::npos) << run.terminal;
  const std::string last = summary(2, 1, 0);
  EXPECT_EQ(screenOf(run.terminal),
            (std::vector<std::string>{"Error: keybox \"qx/b\" skipped: device identifier contains '/'",
                                      last.substr(0, last.size() - 1)}));
}

// No progress in a quiet run, nor when standard output shares the terminal:
// its own lines would split the progress line.
TEST(ProgressTest, NoneInAQuietRunOrWithStandardOutputOnTheTerminal) {
  {
    test::ScopedTempDir dir;
    const TerminalRun run = runOnTerminal({"-q", examplePath()}, dir.path() + "/stdout");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal, "qxpacker: 2 key files written, 0 keyboxes skipped, 0 data files with errors\r\n");
    EXPECT_EQ(test::readFile("stdout"), "");
  }
  {
    test::ScopedTempDir dir;
    const TerminalRun run = runOnTerminal({examplePath()}, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.terminal.find("keyboxes/s"), std::string::npos) << run.terminal;
    EXPECT_EQ(run.terminal.find('\033'), std::string::npos);
    EXPECT_NE(run.terminal.find("----seralize ok!----"), std::string::npos);
  }
}

}  // namespace
}  // namespace qx
