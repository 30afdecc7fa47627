// Faults of the machine and hostile file system states, end to end: the built
// qxpacker run in a temporary working directory while a write fails part-way,
// the output directory is in the way, the working directory is deeper than
// any path buffer, no file descriptor is left for the random device, a data
// file is no regular file or vanishes between the two walks, or the run is
// killed. Each row says what the packer prints, its exit status, and what it
// leaves in out/; every key file left there must pass qxinspect.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <set>
#include <stdexcept>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "cli/driver.h"
#include "child_process.h"
#include "testutil.h"

namespace qx {
namespace {

constexpr size_t kKeyFileSize = 49580;
constexpr unsigned kGuardSeconds = 60;  // a packer that blocks is killed, never waited for

std::string summary(int written, int skipped, int files) {
  return "qxpacker: " + std::to_string(written) + " key files written, " + std::to_string(skipped) +
         " keyboxes skipped, " + std::to_string(files) + " data files with errors\n";
}

std::string cannotRead(const std::string& path, const std::string& reason) {
  return "Error: cannot read data file " + path + ": " + reason + "\n";
}

std::string cannotWrite(const std::string& id, int err) {
  return "path = out\nout/" + id + ".kdb cannot be wrote. (" + std::to_string(err) + ") \n";
}

/// The line on standard error of a key file not written.
std::string notWritten(const std::string& id, int err) {
  return "Error: keybox \"" + id + "\" not written: cannot write out/" + id + ".kdb: " + std::strerror(err) + "\n";
}

/// The header's lines, with the CRC's value masked (it covers the time).
const char kHeaderLines[] = "keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \nCRC: * \n";

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using Names = std::set<std::string>;

/// Names in dir, or nothing when dir is no directory.
std::optional<Names> entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  Names names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

/// The inode of each key file in dir, by name.
std::map<std::string, ino_t> inodesIn(const std::string& dir) {
  std::map<std::string, ino_t> inodes;
  for (const std::string& name : entries(dir).value_or(Names{})) {
    struct stat st;
    if (endsWith(name, ".kdb") && stat((dir + "/" + name).c_str(), &st) == 0) inodes[name] = st.st_ino;
  }
  return inodes;
}

/// What a look into a directory during a run shows.
struct OutProgress {
  size_t keyFiles = 0;       // names ending in ".kdb"
  bool writing = false;      // a temporary file is there: a key file is being written
};

void sleepMs(long ms) {
  const timespec t{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

/// Follows through inotify which anonymous files of a directory are open:
/// a key file waiting for its name, which inotify names "#<inode>" from the
/// moment it is written to until the packer closes it. Only the directory's
/// events are read, never the packer's /proc entries, which a process that
/// may not dump (as the packer makes itself) keeps from every user but root.
/// The directory need not exist yet: the watch starts once it does, and
/// files written before that are not seen.
class AnonymousFileWatch {
 public:
  explicit AnonymousFileWatch(std::string dir) : dir_(std::move(dir)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1 failed: ") + std::strerror(errno));
  }
  ~AnonymousFileWatch() { close(fd_); }
  AnonymousFileWatch(const AnonymousFileWatch&) = delete;
  AnonymousFileWatch& operator=(const AnonymousFileWatch&) = delete;

  /// Takes the events so far: whether an anonymous file there has been
  /// written to and not closed since.
  bool anyOpen() {
    if (!watching_) watching_ = inotify_add_watch(fd_, dir_.c_str(), IN_MODIFY | IN_CLOSE) >= 0;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(n);) {
        inotify_event e;
        std::memcpy(&e, buf + at, sizeof e);
        const char* name = buf + at + sizeof e;
        at += sizeof e + e.len;
        if ((e.mask & IN_Q_OVERFLOW) != 0) {
          open_.clear();  // closes may be lost: forget rather than see files that are gone
        } else if (e.len > 0 && name[0] == '#') {
          if ((e.mask & IN_MODIFY) != 0) open_.insert(name);
          if ((e.mask & IN_CLOSE) != 0) open_.erase(name);
        }
      }
    }
    return !open_.empty();
  }

 private:
  std::string dir_;
  int fd_;
  bool watching_ = false;
  std::set<std::string> open_;
};

/// dir's key files, and whether one is being written: under a temporary
/// name there, or (when a watch of dir is given) as an anonymous file.
OutProgress progressOf(const std::string& dir, AnonymousFileWatch* watch = nullptr) {
  OutProgress p;
  if (const auto names = entries(dir)) {
    for (const std::string& n : *names) {
      if (endsWith(n, ".kdb")) {
        ++p.keyFiles;
      } else {
        p.writing = true;
      }
    }
  }
  if (watch != nullptr && watch->anyOpen()) p.writing = true;
  return p;
}

/// The run state of each thread of process pid, one letter a thread ('R'
/// running, 'S' asleep, 'D' waiting for the disk, ...): the field the kernel
/// shows every user, also of a process that may not dump.
std::string threadStates(pid_t pid) {
  std::string states;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // Read with the system's calls: a thread that has ended meanwhile fails
    // the read (ESRCH), which a stream would throw for.
    const int fd = open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    const std::string_view stat(buf, static_cast<size_t>(n));
    const size_t paren = stat.rfind(')');  // the command name, in parentheses, may hold anything
    if (paren != std::string_view::npos && paren + 2 < stat.size()) states += stat[paren + 2];
  }
  return states;
}

/// Whether every thread of pid is asleep, in three looks 2 ms apart: a
/// thread handing work to another can show asleep in one look just before
/// the other wakes, never in three.
bool allThreadsAsleep(pid_t pid) {
  for (int look = 0; look < 3; ++look) {
    if (look > 0) sleepMs(2);
    const std::string states = threadStates(pid);
    if (states.empty() || states.find_first_not_of('S') != std::string::npos) return false;
  }
  return true;
}


// ---- Running the packer under a fault -------------------------------------------

/// How the run is disturbed.
enum class Fault {
  kNone,
  kFileSizeLimit,      // RLIMIT_FSIZE of `limit` bytes: writes past it fail
  kNoFreeDescriptors,  // in-process: no file can be opened, the random device included
  kPauseBetweenWalks,  // stderr full: the first message blocks until `betweenWalks` ran
  kKillWhilePacking,   // SIGKILL once `limit` key files exist
  kStdoutFull,         // standard output is /dev/full: every write to it fails
  kDescriptorLimit,    // RLIMIT_NOFILE of `limit`, soft and hard, so that raising cannot lift it
  kAddressSpaceLimit,  // RLIMIT_AS of `limit` bytes: allocations past it fail
};

/// What a run printed and how it ended.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

/// One packer process with its standard output and error on pipes, so that
/// they are read while it runs and no file size limit applies to them.
class PackerProcess {
 public:
  /// program: another of the project's tools instead of the packer.
  PackerProcess(const std::vector<std::string>& args, Fault fault, rlim_t limit,
                const std::optional<test::UnprivilegedUser>& user = std::nullopt, const std::string& program = "") {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (fault == Fault::kPauseBetweenWalks) stderrFiller_ = fillPipe(err[1]);
    pid_ = test::startChild(childSpec(program.empty() ? test::packerPath() : program, args, fault, limit, user,
                                      out[1], err[1]));
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~PackerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  PackerProcess(const PackerProcess&) = delete;
  PackerProcess& operator=(const PackerProcess&) = delete;

  /// Kills the packer now, unless it has already ended.
  void killNow() { signalNow(SIGKILL); }

  /// Sends the packer a signal, unless it has already ended.
  void signalNow(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  /// Stops the packer, every thread of it, and returns once it is stopped;
  /// false when it had ended.
  bool stop() {
    if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, WUNTRACED) < 0) {
      if (errno != EINTR) return false;
    }
    if (WIFSTOPPED(wstatus)) return true;
    reap(wstatus);
    return false;
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  /// The packer's process, while it runs; 0 or less once it has ended.
  pid_t pid() const { return pid_; }

  /// Reads whatever output is there, waiting up to timeoutMs for some.
  void pump(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    if (fds[0].revents != 0) readSome(&out_, &result_.out);
    if (fds[1].revents != 0) readSome(&err_, &result_.err);
  }

  /// True while the packer sits in a write to its standard error: the test
  /// filled that pipe, and before packing the packer has one thread, which
  /// has nothing else to sleep on.
  bool blockedOnStderr() const { return pid_ > 0 && allThreadsAsleep(pid_); }
  /// True while the packer is held by a write to its standard output: that
  /// pipe has less room than one write takes and every thread sleeps, the
  /// committer in the write and the rest waiting for it.
  bool blockedOnStdout() const {
    int queued = 0;
    const int size = fcntl(out_, F_GETPIPE_SZ);
    return pid_ > 0 && size > 0 && ioctl(out_, FIONREAD, &queued) == 0 && queued > size - PIPE_BUF &&
           allThreadsAsleep(pid_);
  }

  bool exited() {
    if (pid_ <= 0) return true;
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
    reap(wstatus);
    return true;
  }

  /// Reads the output to its end and waits for the process.
  RunResult finish() {
    while (out_ >= 0 || err_ >= 0) pump(1000);
    if (pid_ > 0) {
      int wstatus = 0;
      while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reap(wstatus);
    }
    RunResult r = result_;
    r.err.erase(0, stderrFiller_);
    return r;
  }

 private:
  /// Fills the pipe up to its last byte, so that the next write blocks.
  static size_t fillPipe(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    size_t total = 0;
    for (;;) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) break;
      total += static_cast<size_t>(n);
    }
    const std::string byte(1, '#');
    while (write(fd, byte.data(), 1) == 1) ++total;
    fcntl(fd, F_SETFL, flags);
    return total;
  }

  /// How the tool is started for fault: its limits and streams set in the
  /// child before it runs.
  static test::ChildSpec childSpec(const std::string& program, const std::vector<std::string>& args, Fault fault,
                                   rlim_t limit, const std::optional<test::UnprivilegedUser>& user, int out,
                                   int err) {
    test::ChildSpec how;
    how.argv = {program};
    how.argv.insert(how.argv.end(), args.begin(), args.end());
    how.out = out;
    how.err = err;
    how.asUser = user;
    how.guardSeconds = kGuardSeconds;  // a packer that blocks ends with SIGALRM
    how.setUp = [fault, limit, argv = how.argv]() mutable {
      if (fault == Fault::kStdoutFull) {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (full < 0 || dup2(full, 1) < 0) _exit(126);
      }
      if (fault == Fault::kFileSizeLimit) {
        signal(SIGXFSZ, SIG_DFL);  // the packer must ignore it itself, or it dies at the limit
        const rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(126);
      }
      if (fault == Fault::kAddressSpaceLimit) {
        const rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(126);
      }
      if (fault == Fault::kNoFreeDescriptors) {
        // The limit is the lowest free descriptor: every open from here on
        // fails with EMFILE. A new program could not even load its
        // libraries, so the packer runs in this process.
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        const int lowest = dup(0);
        close(lowest);
        const rlimit rl = {static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
        const int status = runPacker(static_cast<int>(argv.size()), pointers.data());
        std::fflush(nullptr);
        _exit(status);
      }
    };
    if (fault == Fault::kDescriptorLimit) {
      how.beforeExec = [limit] {
        const rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
      };
    }
    return how;
  }

  static void readSome(int* fd, std::string* text) {
    char buf[65536];
    const ssize_t n = read(*fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close(*fd);
      *fd = -1;
    }
  }

  void reap(int wstatus) {
    result_.status = test::childStatus(wstatus);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  size_t stderrFiller_ = 0;
  RunResult result_;
};

/// How long a test waits for the moment it needs in a run.
constexpr int kMomentSeconds = 10;

/// Calls look until it returns true. Fails the test, saying what it waited
/// for, when the packer ends first or kMomentSeconds pass.
bool awaitMoment(PackerProcess& packer, const std::function<bool()>& look, const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kMomentSeconds);
  for (;;) {
    if (look()) return true;
    if (packer.exited()) {
      ADD_FAILURE() << "the run ended before " << what;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited " << kMomentSeconds << " s for " << what;
      return false;
    }
  }
}

/// Waits for the packer to sit in a write to its full standard error.
bool awaitBlockedOnStderr(PackerProcess& packer) {
  return awaitMoment(
      packer, [&packer] { return packer.blockedOnStderr() || (sleepMs(1), false); },
      "the packer to block in writing its first message to a full standard error");
}

// ---- The table of faults --------------------------------------------------------

/// One fault: the working directory before the run, the command line, the
/// fault, and everything the run must print and leave.
struct FaultRow {
  std::string name = {};
  bool unprivileged = false;  // root passes every permission check: run as a user without privileges
  int depth = 0;           // levels of 200-byte directory names above the working directory
  std::vector<std::pair<std::string, std::string>> files = {};
  bool packFirst = false;  // one clean run first, so that out/ holds its key files
  std::function<void()> prepare = {};
  std::vector<std::string> args = {};
  Fault fault = Fault::kNone;
  rlim_t limit = 0;
  std::function<void()> betweenWalks = {};
  int status = 0;
  std::optional<std::string> err = {};  // all of standard error
  std::string outTail = {};             // how standard output ends, CRC values masked
  /// All of standard output: that of the clean first run (packFirst) with its
  /// last header lines replaced by this.
  std::optional<std::string> insteadOfHeader = {};
  std::optional<Names> out = {};                   // entries of out/; nullopt: no out/ directory
  std::function<void(const Names&, int jobs)> checkOut = {};  // instead of `out`
  std::vector<std::string> unchanged = {};  // files left byte-identical
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

/// A data file of `count` generated keyboxes, made once for the build (in
/// its test folder): its path.
std::string cachedKeyboxes(int count) {
  const std::string cached = std::string(QX_TEST_CACHE_DIR) + "/many-" + std::to_string(count) + ".xml";
  if (!test::fileExists(cached)) {
    // Made under a name of its own, so that tests running at once never see
    // half of it, and linked, never renamed, into place: the first one made
    // stays, as a test that reads it twice needs the same keyboxes both times.
    const std::string making = cached + "." + std::to_string(getpid());
    const test::ProcessResult gen =
        test::runProcess({QX_KEYBOXGEN_PATH, "--count", std::to_string(count), "--output", making});
    EXPECT_EQ(gen.status, 0) << gen.err;
    EXPECT_TRUE(link(making.c_str(), cached.c_str()) == 0 || errno == EEXIST) << cached << ": " << std::strerror(errno);
    unlink(making.c_str());
  }
  return cached;
}

/// The data file of 2,000 keyboxes, linked into the working directory as many.xml.
void linkManyKeyboxes() { ASSERT_EQ(symlink(cachedKeyboxes(2000).c_str(), "many.xml"), 0); }

std::string keyboxFile(const std::string& id) {
  return test::dataFileXml(1, {test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey())});
}

/// After a kill: every name ending in ".kdb" is a whole key file (qxinspect
/// checks them all), and besides them at most the temporary files of the
/// keyboxes in flight (one a run of one job, two a worker with more), under
/// names that are no key file's.
void checkAfterKill(const Names& names, int jobs) {
  size_t keyFiles = 0;
  std::vector<std::string> others;
  for (const std::string& n : names) {
    if (endsWith(n, ".kdb")) {
      ++keyFiles;
    } else {
      others.push_back(n);
    }
  }
  EXPECT_GT(keyFiles, 0u);
  EXPECT_LT(keyFiles, 2000u) << "the run ended before the kill";
  EXPECT_LE(others.size(), jobs > 1 ? 2u * static_cast<size_t>(jobs) : 1u);
  for (const std::string& n : others) EXPECT_EQ(n[0], '.') << n;
}

/// After a kill while the run replaced the key files of an earlier one:
/// every name still holds a whole key file (qxinspect checks them all), the
/// old one or the new, and besides them at most the temporary files of the
/// keyboxes in flight, which the next run removes.
void checkAfterReplacingKill(const Names& names, int jobs) {
  size_t keyFiles = 0;
  size_t others = 0;
  for (const std::string& n : names) {
    if (endsWith(n, ".kdb")) {
      ++keyFiles;
    } else {
      ++others;
      EXPECT_TRUE(n[0] == '.' && n.find(".kdb.") != std::string::npos) << n;
    }
  }
  EXPECT_EQ(keyFiles, 2000u);
  EXPECT_LE(others, jobs > 1 ? 2u * static_cast<size_t>(jobs) + 128u : 1u);
  const test::ProcessResult next = test::runProcess({test::packerPath(), "-q", "many.xml"});
  EXPECT_EQ(next.status, 0) << next.err;
  size_t left = 0;
  for (const std::string& n : entries("out").value_or(Names{})) left += endsWith(n, ".kdb") ? 0 : 1;
  EXPECT_EQ(left, 0u) << "the next run left temporary files";
}

constexpr char kEarlierReport[] = "an earlier report\n";

/// After a run with --report rep/run.jsonl that did not end: rep holds the
/// earlier report, and nothing of the run's own. A killed run may leave its
/// temporary file only where the file system has no anonymous files.
void checkEarlierReportAlone(bool killed) {
  Names expected{"run.jsonl"};
  Names left = entries("rep").value_or(Names{});
  const int anonymous = open("rep", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (anonymous >= 0) close(anonymous);
  if (killed && anonymous < 0) {
    std::erase_if(left, [](const std::string& n) { return n.rfind(".run.jsonl.report.", 0) == 0; });
  }
  EXPECT_EQ(left, expected);
  EXPECT_EQ(test::readFile("rep/run.jsonl"), kEarlierReport);
}

/// After a run with --report rep/run.jsonl that a termination signal
/// stopped: rep holds that run's report alone, closed as interrupted by the
/// signal, and every key file it has written is in out, whole.
void checkInterruptedReport(int signal) {
  EXPECT_EQ(entries("rep").value_or(Names{}), Names{"run.jsonl"});
  const std::string report = test::readFile("rep/run.jsonl");
  ASSERT_FALSE(report.empty());
  const size_t lastStart = report.rfind('\n', report.size() - 2);
  const nlohmann::json closing = nlohmann::json::parse(report.substr(lastStart == std::string::npos ? 0 : lastStart + 1));
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
  EXPECT_EQ(closing["interrupted"], name) << closing.dump();
  EXPECT_EQ(closing["exit_status"], 128 + signal);
  size_t written = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object.value("status", "") != "written") continue;
    ++written;
    EXPECT_TRUE(test::fileExists(object["key_file"].get<std::string>())) << line;
  }
  EXPECT_EQ(closing["written"], written);
}

std::vector<FaultRow> rows() {
  const std::string a = keyboxFile("qx-a");
  const std::string header = kHeaderLines;
  std::vector<FaultRow> r;
  auto add = [&r](FaultRow row) { r.push_back(std::move(row)); };

  // Writes that fail part-way, over a key file of the same name from an
  // earlier run. The header and the record go out together, in one write.
  add({.name = "WriteFailsAtTheRecord", .files = {{"a.xml", a}}, .packFirst = true, .args = {"a.xml"},
       .fault = Fault::kFileSizeLimit, .limit = 12576, .status = 1,
       .err = notWritten("qx-a", EFBIG) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EFBIG), .out = Names{"qx-a.kdb"}, .unchanged = {"out/qx-a.kdb"}});
  add({.name = "WriteFailsInsideTheRecord", .files = {{"a.xml", a}}, .packFirst = true, .args = {"a.xml"},
       .fault = Fault::kFileSizeLimit, .limit = 20000, .status = 1,
       .err = notWritten("qx-a", EFBIG) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EFBIG), .out = Names{"qx-a.kdb"}, .unchanged = {"out/qx-a.kdb"}});
  // The whole file goes out in one write loop: one byte short is a failed
  // write like any other.
  add({.name = "WriteFailsAtTheLastByte", .files = {{"a.xml", a}}, .packFirst = true, .args = {"a.xml"},
       .fault = Fault::kFileSizeLimit, .limit = kKeyFileSize - 1, .status = 1,
       .err = notWritten("qx-a", EFBIG) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EFBIG), .out = Names{"qx-a.kdb"}, .unchanged = {"out/qx-a.kdb"}});
  add({.name = "WriteFailsWithNoEarlierKeyFile", .files = {{"a.xml", a}}, .args = {"a.xml"},
       .fault = Fault::kFileSizeLimit, .limit = 20000, .status = 1,
       .err = notWritten("qx-a", EFBIG) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EFBIG), .out = Names{}});
  add({.name = "FileSizeLimitThatFits", .files = {{"a.xml", a}}, .args = {"a.xml"}, .fault = Fault::kFileSizeLimit,
       .limit = kKeyFileSize, .err = summary(1, 0, 0), .outTail = "path = out\n" + header, .out = Names{"qx-a.kdb"}});

  // The output directory.
  add({.name = "OutIsARegularFile", .files = {{"a.xml", a}, {"out", "in the way"}}, .args = {"a.xml"}, .status = 1,
       .err = notWritten("qx-a", ENOTDIR) + summary(0, 1, 0), .outTail = cannotWrite("qx-a", ENOTDIR),
       .unchanged = {"out"}});
  add({.name = "OutCannotBeCreated", .unprivileged = true, .files = {{"a.xml", a}},
       .prepare = [] { ASSERT_EQ(chmod(".", 0555), 0); }, .args = {"a.xml"}, .status = 1,
       .err = std::string("mkdir error %s\n: ") + std::strerror(EACCES) + "\n" + notWritten("qx-a", ENOENT) +
              summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", ENOENT)});
  add({.name = "OutNotWritable", .unprivileged = true, .files = {{"a.xml", a}}, .packFirst = true,
       .prepare = [] { ASSERT_EQ(chmod("out", 0555), 0); }, .args = {"a.xml"}, .status = 1,
       .err = notWritten("qx-a", EACCES) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EACCES), .out = Names{"qx-a.kdb"}, .unchanged = {"out/qx-a.kdb"}});
  // The key file's own name cannot be opened for writing: the failure shows
  // where the open would, right after the directory line, before anything
  // of the header, and nothing is made or changed.
  add({.name = "FinalNameIsADirectory", .files = {{"a.xml", a}}, .packFirst = true,
       .prepare =
           [] {
             ASSERT_EQ(unlink("out/qx-a.kdb"), 0);
             ASSERT_EQ(mkdir("out/qx-a.kdb", 0700), 0);
           },
       .args = {"a.xml"}, .status = 1, .err = notWritten("qx-a", EISDIR) + summary(0, 1, 0),
       .outTail = cannotWrite("qx-a", EISDIR),
       .insteadOfHeader = "out/qx-a.kdb cannot be wrote. (" + std::to_string(EISDIR) + ") \n",
       .out = Names{"qx-a.kdb"}});
  add({.name = "ReadOnlyKeyFile", .unprivileged = true, .files = {{"a.xml", a}}, .packFirst = true,
       .prepare = [] { ASSERT_EQ(chmod("out/qx-a.kdb", 0400), 0); }, .args = {"a.xml"}, .status = 1,
       .err = notWritten("qx-a", EACCES) + summary(0, 1, 0), .outTail = cannotWrite("qx-a", EACCES),
       .insteadOfHeader = "out/qx-a.kdb cannot be wrote. (" + std::to_string(EACCES) + ") \n",
       .out = Names{"qx-a.kdb"}, .unchanged = {"out/qx-a.kdb"}});
  // 25 levels of 200 bytes: the absolute name is over 5000 bytes, past
  // PATH_MAX, so only relative paths work.
  add({.name = "WorkingDirectoryOver4096Bytes", .depth = 25, .files = {{"a.xml", a}}, .args = {"a.xml"},
       .err = summary(1, 0, 0), .outTail = "file:out/qx-a.kdb\npath = out\n" + header, .out = Names{"qx-a.kdb"}});

  // The run key. Without a free file descriptor the random device cannot be
  // opened: the run stops after the summary, before any data file is read.
  add({.name = "RandomDeviceCannotBeRead", .args = {"--"}, .fault = Fault::kNoFreeDescriptors, .status = 255,
       .err = "Error: Unable to read /dev/urandom.\n",
       .outTail = "55488 Data File Type : KEYBOX \n Output File : ./result.kdb \n Data File Num : 0 \n"
                  " Total Key Num : 100000 \n"});

  // Data files that are neither a regular file nor a stream: refused in the
  // first walk, never opened for a blocking read, never parsed; the run goes
  // on. A character device is a stream, read once: empty, or never a document.
  const std::string noKeybox = " Total Key Num : 100000 \n";  // stdout ends with the run summary
  add({.name = "DataFileIsADirectory", .files = {{"a.xml", a}},
       .prepare = [] { ASSERT_EQ(mkdir("dir.xml", 0700), 0); }, .args = {"dir.xml", "a.xml"}, .status = 1,
       .err = cannotRead("dir.xml", std::strerror(EISDIR)) + summary(1, 0, 1), .outTail = "path = out\n" + header,
       .out = Names{"qx-a.kdb"}});
  add({.name = "DataFileIsASocket", .files = {{"a.xml", a}}, .prepare = [] { test::bindUnixSocket("socket.xml"); },
       .args = {"socket.xml", "a.xml"}, .status = 1,
       .err = cannotRead("socket.xml", "not a regular file") + summary(1, 0, 1), .outTail = "path = out\n" + header,
       .out = Names{"qx-a.kdb"}});
  add({.name = "DataFileIsDevNull", .args = {"/dev/null"}, .status = 1,
       .err = "/dev/null: no element found at line 1 \n" + summary(0, 0, 1), .outTail = noKeybox});
  // Its first chunk ends the read: it is never read to an end it does not have.
  add({.name = "DataFileIsDevZero", .args = {"/dev/zero"}, .status = 1,
       .err = "/dev/zero: not well-formed (invalid token) at line 1 \n" + summary(0, 0, 1), .outTail = noKeybox});
  add({.name = "DataFileNotReadable", .unprivileged = true, .files = {{"a.xml", a}},
       .prepare = [] { ASSERT_EQ(chmod("a.xml", 0), 0); }, .args = {"a.xml"}, .status = 1,
       .err = cannotRead("a.xml", std::strerror(EACCES)) + summary(0, 0, 1), .outTail = noKeybox});
  // The first walk reads gone.xml, then blocks on the message for
  // missing.xml; gone.xml is removed before the second walk reaches it.
  add({.name = "DataFileVanishesBetweenTheWalks", .files = {{"gone.xml", a}}, .args = {"gone.xml", "missing.xml"},
       .fault = Fault::kPauseBetweenWalks, .betweenWalks = [] { ASSERT_EQ(unlink("gone.xml"), 0); }, .status = 1,
       .err = cannotRead("missing.xml", std::strerror(ENOENT)) + cannotRead("gone.xml", std::strerror(ENOENT)) +
              summary(0, 0, 2),
       .outTail = noKeybox});

  // Standard output lost: the key files are written, but the lines that
  // would report a problem never arrive, so the run does not say all went well.
  add({.name = "StandardOutputCannotBeWritten", .files = {{"a.xml", a}}, .args = {"a.xml"},
       .fault = Fault::kStdoutFull, .status = 1,
       .err = std::string("qxpacker: cannot write standard output: ") + std::strerror(ENOSPC) + "\n" +
              summary(1, 0, 0),
       .out = Names{"qx-a.kdb"}});

  // Temporary files that a killed run left: the next run removes them when
  // no other run is writing in out/, and leaves them while one is.
  const auto leftovers = [] {
    ASSERT_EQ(mkdir("out", 0755), 0);
    test::writeFile("out/.qx-old.kdb.AbC123", "half a key file");
    test::writeFile("out/.qx-a.kdb.Zz9999", "another half");
  };
  add({.name = "TemporaryFilesOfAKilledRun", .files = {{"a.xml", a}}, .prepare = leftovers, .args = {"a.xml"},
       .err = "qxpacker: removed 2 temporary files left in out by an interrupted run\n" + summary(1, 0, 0),
       .outTail = "path = out\n" + header, .out = Names{"qx-a.kdb"}});
  add({.name = "TemporaryFilesWhileAnotherRunWrites", .files = {{"a.xml", a}},
       .prepare =
           [leftovers] {
             leftovers();
             // The other run: a shared lock on out/ for the rest of this
             // test's process, as a packer holds it while it writes.
             static int otherRun = -1;
             if (otherRun >= 0) close(otherRun);
             otherRun = open("out", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_EQ(flock(otherRun, LOCK_SH), 0);
           },
       .args = {"a.xml"}, .err = summary(1, 0, 0), .outTail = "path = out\n" + header,
       .out = Names{"qx-a.kdb", ".qx-old.kdb.AbC123", ".qx-a.kdb.Zz9999"}});

  // Killed part-way through a file of 2,000 keyboxes.
  add({.name = "KilledWhilePacking", .prepare = linkManyKeyboxes, .args = {"many.xml"}, .fault = Fault::kKillWhilePacking, .limit = 20, .status = 128 + SIGKILL, .err = "",
       .checkOut = checkAfterKill});
  // Killed while it replaces the key files of an earlier run of the same
  // file: the kill comes while a key file is being written.
  add({.name = "KilledWhileReplacing",
       .prepare =
           [] {
             linkManyKeyboxes();
             ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "many.xml"}).status, 0);
           },
       .args = {"many.xml"}, .fault = Fault::kKillWhilePacking, .limit = 2000, .status = 128 + SIGKILL, .err = "",
       .checkOut = checkAfterReplacingKill});
  // The report of a killed run leaves nothing beside the earlier one: it
  // has no name until it is in place.
  add({.name = "KilledWhilePackingWithReport",
       .prepare =
           [] {
             linkManyKeyboxes();
             ASSERT_EQ(mkdir("rep", 0700), 0);
             test::writeFile("rep/run.jsonl", kEarlierReport);
           },
       .args = {"--report", "rep/run.jsonl", "many.xml"}, .fault = Fault::kKillWhilePacking, .limit = 20,
       .status = 128 + SIGKILL, .err = "",
       .checkOut =
           [](const Names& names, int jobs) {
             checkAfterKill(names, jobs);
             checkEarlierReportAlone(true);
           },
       .unchanged = {"rep/run.jsonl"}});
  return r;
}

// ---- Running a row ----------------------------------------------------------------

/// Creates `depth` nested directories of 200-byte names and enters them one
/// relative step at a time; on destruction removes whatever is below and
/// climbs back out the same way (absolute names that long cannot be used).
class DeepDirectory {
 public:
  explicit DeepDirectory(int depth) : depth_(depth) {
    for (int i = 0; i < depth_; ++i) {
      if (mkdir(kLevel.c_str(), 0700) != 0 || chdir(kLevel.c_str()) != 0) {
        depth_ = i;
        throw std::runtime_error("cannot nest directories");
      }
    }
  }
  ~DeepDirectory() {
    if (depth_ == 0) return;
    removeHere();
    for (int i = 0; i < depth_; ++i) {
      if (chdir("..") != 0) return;
      rmdir(kLevel.c_str());
    }
  }
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

 private:
  /// Removes the files and the out/ directory that a row leaves here.
  static void removeHere() {
    if (const auto names = entries("out")) {
      for (const std::string& n : *names) unlink(("out/" + n).c_str());
      rmdir("out");
    }
    if (const auto names = entries(".")) {
      for (const std::string& n : *names) unlink(n.c_str());
    }
  }
  inline static const std::string kLevel = std::string(200, 'd');
  int depth_;
};

/// Runs qxinspect over every key file in out/ (every regular file named
/// *.kdb); returns its verdict lines for the files that failed, empty when
/// all passed.
std::string inspectAll() {
  std::vector<std::string> argv = {QX_INSPECT_PATH, "--quiet"};
  if (const auto names = entries("out")) {
    for (const std::string& n : *names) {
      struct stat st;
      if (endsWith(n, ".kdb") && lstat(("out/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        argv.push_back("out/" + n);
      }
    }
  }
  if (argv.size() == 2) return {};
  const test::ProcessResult r = test::runProcess(argv);
  if (r.status == 0) return {};
  std::string failed;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = r.out.substr(start, end - start);
    if (!endsWith(line, ": ok")) failed += line + "\n";
  }
  return failed + r.err;
}

RunResult runRow(const FaultRow& row, const std::optional<test::UnprivilegedUser>& user) {
  PackerProcess packer(row.args, row.fault, row.limit, user);
  if (row.fault == Fault::kPauseBetweenWalks) {
    // The packer's first message cannot go out until standard error is read.
    if (awaitBlockedOnStderr(packer) && row.betweenWalks) row.betweenWalks();
  }
  if (row.fault == Fault::kKillWhilePacking) {
    AnonymousFileWatch watch("out");
    // Once `limit` key files exist, kill while a key file is being written
    // if a look catches one, else a little later wherever the run is.
    awaitMoment(
        packer,
        [&] {
          packer.pump(0);
          const OutProgress p = progressOf("out", &watch);
          return p.keyFiles >= row.limit && (p.writing || p.keyFiles >= 4 * row.limit);
        },
        std::to_string(row.limit) + " key files");
    packer.killNow();
  }
  return packer.finish();
}

/// Every row runs with one job and with four: what a run prints, leaves and
/// exits with never depends on the number of jobs.
class FaultTest : public ::testing::TestWithParam<std::tuple<FaultRow, int>> {};

TEST_P(FaultTest, PrintsLeavesAndExitsAsExpected) {
  const int jobs = std::get<1>(GetParam());
  FaultRow row = std::get<0>(GetParam());
  row.args.insert(row.args.begin(), {"-j", std::to_string(jobs)});
  std::optional<test::UnprivilegedUser> user;
  if (row.unprivileged && geteuid() == 0) {
    std::string missing;
    user = test::unprivilegedUser(&missing);
    ASSERT_TRUE(user) << missing;
  }
  test::ScopedTempDir dir;
  DeepDirectory deep(row.depth);
  for (const auto& [name, content] : row.files) test::writeFile(name, content);
  std::string firstOut;
  if (row.packFirst) {
    const test::ProcessResult first = test::runProcess({test::packerPath(), row.args.back()});
    ASSERT_EQ(first.status, 0) << first.err;
    firstOut = test::maskCrcs(first.out);
  }
  if (user) test::giveTree(".", *user);
  if (row.prepare) row.prepare();
  if (HasFatalFailure()) return;
  std::map<std::string, std::string> before;
  for (const std::string& f : row.unchanged) before[f] = test::readFile(f);

  const RunResult result = runRow(row, user);

  if (row.unprivileged) {  // everything readable again before looking
    chmod(".", 0700);
    chmod("out", 0700);
  }
  EXPECT_EQ(result.status, row.status);
  if (row.err) {
    EXPECT_EQ(result.err, *row.err);
  }
  const std::string out = test::maskCrcs(result.out);
  EXPECT_TRUE(endsWith(out, row.outTail)) << "standard output ends:\n"
                                          << out.substr(out.size() - std::min(out.size(), row.outTail.size() + 80));
  if (row.insteadOfHeader) {
    ASSERT_TRUE(endsWith(firstOut, kHeaderLines)) << firstOut;
    EXPECT_EQ(out, firstOut.substr(0, firstOut.size() - std::strlen(kHeaderLines)) + *row.insteadOfHeader);
  }
  const std::optional<Names> left = entries("out");
  if (row.checkOut) {
    ASSERT_TRUE(left.has_value());
    row.checkOut(*left, jobs);
  } else {
    EXPECT_EQ(left, row.out);  // nothing else: no temporary file
  }
  for (const auto& [path, content] : before) EXPECT_EQ(test::readFile(path), content) << path << " changed";
  EXPECT_EQ(inspectAll(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<FaultRow, int>>& param) {
                           return std::get<0>(param.param).name + "_j" + std::to_string(std::get<1>(param.param));
                         });

// ---- Resources running out --------------------------------------------------------

/// What a run leaves in out/: each name with its size.
using Listing = std::map<std::string, off_t>;

Listing listing(const std::string& dir) {
  Listing l;
  if (const auto names = entries(dir)) {
    for (const std::string& n : *names) {
      struct stat st;
      l[n] = lstat((dir + "/" + n).c_str(), &st) == 0 ? st.st_size : -1;
    }
  }
  return l;
}

/// A resource that runs out part-way through a run, at several job counts:
/// each count prints, exits with and leaves exactly what one job does.
struct ScarceRow {
  std::string name;
  bool smallDisk = false;  // the working directory is a 4 MiB tmpfs of its own (root only)
  std::function<void()> prepare = {};  // in the working directory, before each run
  std::vector<std::string> args = {};  // after -j N
  rlim_t descriptors = 0;  // RLIMIT_NOFILE, soft and hard; 0: as the test has it
  bool inspect = false;    // qxinspect runs, not the packer
  std::vector<int> jobs = {};
  /// What the run of one job shows, so that the row makes the resource run out.
  std::function<void(const RunResult&, const Listing&)> checkFirst = {};
};

void PrintTo(const ScarceRow& row, std::ostream* os) { *os << row.name; }

/// Copies a data file of `count` keyboxes into the working directory as k.xml.
void copyKeyboxes(int count) { test::writeFile("k.xml", test::readFile(cachedKeyboxes(count))); }

/// Fills the file system of the working directory, then frees what one key
/// file needs but not two.
void fillTheDisk() {
  const int fd = open("filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t size = 0;
  while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(ftruncate(fd, std::max<off_t>(size - 80 * 1024, 0)), 0);
  close(fd);
}

std::vector<ScarceRow> scarceRows() {
  std::vector<ScarceRow> r;
  const auto freshOut = [] { test::removeTree("out"); };
  // Each key file in flight holds a descriptor until it is in place.
  r.push_back({.name = "DescriptorLimit",
               .prepare = [freshOut] {
                 freshOut();
                 if (!test::fileExists("k.xml")) {
                   ASSERT_EQ(symlink(cachedKeyboxes(400).c_str(), "k.xml"), 0);
                 }
               },
               .args = {"-q", "k.xml"}, .descriptors = 32, .jobs = {1, 16, 256},
               .checkFirst = [](const RunResult& run, const Listing& out) {
                 EXPECT_EQ(run.status, 0) << run.err;
                 EXPECT_EQ(out.size(), 400u);
               }});
  // Many data files, each next one opened ahead while the one before is
  // read, with barely enough descriptors for the ring of key files.
  std::vector<std::string> manyFiles = {"-q"};
  for (int i = 0; i < 10; ++i) manyFiles.push_back("d" + std::to_string(i) + ".xml");
  r.push_back({.name = "DescriptorLimitOverManyDataFiles",
               .prepare = [freshOut] {
                 freshOut();
                 for (int i = 0; i < 10; ++i) {
                   const std::string name = "d" + std::to_string(i) + ".xml";
                   if (!test::fileExists(name)) {
                     ASSERT_EQ(symlink(cachedKeyboxes(40 + i).c_str(), name.c_str()), 0);
                   }
                 }
               },
               .args = manyFiles, .descriptors = 40, .jobs = {1, 16, 256},
               .checkFirst = [](const RunResult& run, const Listing& out) {
                 EXPECT_EQ(run.status, 0) << run.err;
                 EXPECT_EQ(out.size(), 445u);
               }});
  // Each worker reads one key file at a time.
  r.push_back({.name = "InspectUnderDescriptorLimit",
               .prepare = [] {
                 if (test::fileExists("out")) return;
                 ASSERT_EQ(test::runProcess({test::packerPath(), "-q", cachedKeyboxes(400)}).status, 0);
               },
               .args = {"out"}, .descriptors = 8, .inspect = true, .jobs = {1, 16},
               .checkFirst = [](const RunResult& run, const Listing&) { EXPECT_EQ(run.status, 0) << run.err; }});
  // The disk fills part-way: the keybox whose key file does not fit is
  // refused, and so is every later one that does not.
  r.push_back({.name = "DiskFills", .smallDisk = true, .prepare = [] { copyKeyboxes(200); },
               .args = {"-q", "k.xml"}, .jobs = {1, 8, 16},
               .checkFirst = [](const RunResult& run, const Listing& out) {
                 EXPECT_EQ(run.status, 1);
                 EXPECT_GT(out.size(), 10u);
                 EXPECT_LT(out.size(), 200u);
               }});
  // Key files replaced on a nearly full disk: each rename frees the old
  // file, so one at a time they all fit.
  r.push_back({.name = "RewriteOnANearlyFullDisk", .smallDisk = true,
               .prepare = [] {
                 copyKeyboxes(35);
                 ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "-j", "1", "k.xml"}).status, 0);
                 fillTheDisk();
               },
               .args = {"-q", "k.xml"}, .jobs = {1, 8, 16},
               .checkFirst = [](const RunResult& run, const Listing& out) {
                 EXPECT_EQ(run.status, 0) << run.err;
                 EXPECT_EQ(out.size(), 35u);
               }});
  return r;
}

/// The working directory on a tmpfs of its own, mounted in a mount
/// namespace private to the test's process (and the packers it starts), so
/// that nothing outside sees it; unmounted on destruction.
class SmallDisk {
 public:
  /// Empty when the disk is there; else why it cannot be.
  static std::string unavailable() {
    if (geteuid() != 0) return "mounting a small tmpfs needs root";
    static const std::string why = [] {
      if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts cannot be made private: ") + std::strerror(errno);
      return std::string();
    }();
    return why;
  }
  SmallDisk() {
    if ((mkdir("disk", 0700) != 0 && errno != EEXIST) ||
        mount("tmpfs", "disk", "tmpfs", 0, "size=4m,mode=0700") != 0 || chdir("disk") != 0) {
      throw std::runtime_error(std::string("cannot mount a small tmpfs: ") + std::strerror(errno));
    }
  }
  ~SmallDisk() {
    if (chdir("..") == 0) umount2("disk", MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

class ScarceTest : public ::testing::TestWithParam<ScarceRow> {};

TEST_P(ScarceTest, EveryJobCountGivesWhatOneJobGives) {
  const ScarceRow& row = GetParam();
  if (row.smallDisk) {
    if (const std::string why = SmallDisk::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  test::ScopedTempDir dir;
  std::optional<RunResult> first;
  Listing firstOut;
  for (int jobs : row.jobs) {
    std::optional<SmallDisk> disk;
    if (row.smallDisk) disk.emplace();
    row.prepare();
    if (HasFatalFailure()) return;
    std::vector<std::string> args = {"-j", std::to_string(jobs)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    PackerProcess run(args, row.descriptors > 0 ? Fault::kDescriptorLimit : Fault::kNone, row.descriptors,
                      std::nullopt, row.inspect ? QX_INSPECT_PATH : "");
    RunResult result = run.finish();
    result.out = test::maskCrcs(result.out);
    const Listing out = listing("out");
    if (!row.inspect) {
      EXPECT_EQ(inspectAll(), "") << "at -j " << jobs;
    }
    if (!first) {
      row.checkFirst(result, out);
      first = result;
      firstOut = out;
      continue;
    }
    EXPECT_EQ(result.status, first->status) << "at -j " << jobs;
    EXPECT_EQ(result.err, first->err) << "at -j " << jobs;
    EXPECT_EQ(result.out, first->out) << "at -j " << jobs;
    EXPECT_EQ(out, firstOut) << "at -j " << jobs;
  }
}

INSTANTIATE_TEST_SUITE_P(Resources, ScarceTest, ::testing::ValuesIn(scarceRows()),
                         [](const ::testing::TestParamInfo<ScarceRow>& param) { return param.param.name; });

// ---- Termination signals ----------------------------------------------------------

/// Where a run is when a termination signal reaches it.
enum class Moment {
  kReadingTheCommandLine,  // held in the first walk's message, nothing packed yet
  kWritingAKeyFile,        // stopped while a temporary file is there
  kBlockedOnStdout,        // held in a write to standard output, keyboxes in flight behind it
  kAfterKeyFiles,          // once 50 key files exist, wherever it is
};

/// One termination signal at one moment of a run over 2,000 keyboxes.
struct SignalRow {
  std::string name;
  int signal;
  Moment moment;
  bool withReport = false;  // --report rep/run.jsonl over an earlier report
  bool overEarlierRun = false;  // out/ holds the key files of a run of the same file: each is replaced
};

void PrintTo(const SignalRow& row, std::ostream* os) { *os << row.name; }

std::vector<SignalRow> signalRows() {
  std::vector<SignalRow> r;
  for (const auto& [signal, signalName] : {std::pair{SIGINT, "Sigint"}, {SIGTERM, "Sigterm"}, {SIGHUP, "Sighup"}}) {
    for (const auto& [moment, momentName] :
         {std::pair{Moment::kReadingTheCommandLine, "ReadingTheCommandLine"}, {Moment::kWritingAKeyFile, "WritingAKeyFile"},
          {Moment::kBlockedOnStdout, "BlockedOnStdout"}, {Moment::kAfterKeyFiles, "AfterKeyFiles"}}) {
      r.push_back({std::string(signalName) + "While" + momentName, signal, moment});
    }
    r.push_back({std::string(signalName) + "WithReportAfterKeyFiles", signal, Moment::kAfterKeyFiles, true});
    // Held by standard output, the committer has not counted the keyboxes
    // behind it, whose key files the workers may have put in place already.
    r.push_back({std::string(signalName) + "WithReportBlockedOnStdout", signal, Moment::kBlockedOnStdout, true});
    r.push_back(
        {std::string(signalName) + "WithReportBlockedOnStdoutWhileReplacing", signal, Moment::kBlockedOnStdout, true, true});
    r.push_back({std::string(signalName) + "WhileReplacingKeyFiles", signal, Moment::kWritingAKeyFile, false, true});
  }
  return r;
}

/// Brings the packer to the row's moment and sends the signal there.
void signalAt(PackerProcess& packer, const SignalRow& row) {
  switch (row.moment) {
    case Moment::kReadingTheCommandLine:
      awaitBlockedOnStderr(packer);
      packer.signalNow(row.signal);
      return;
    case Moment::kWritingAKeyFile: {
      // A look that sees a temporary file, made while the packer is stopped,
      // proves it is there when the signal comes; the signal waits for the
      // packer to go on.
      AnonymousFileWatch watch("out");
      const bool caught = awaitMoment(
          packer,
          [&] {
            packer.pump(0);
            if (!progressOf("out", &watch).writing || !packer.stop()) return false;
            if (progressOf("out", &watch).writing) return true;
            packer.resume();
            return false;
          },
          "a key file being written");
      if (caught) {
        packer.signalNow(row.signal);
        packer.resume();
      }
      return;
    }
    case Moment::kBlockedOnStdout:
      // Standard output is not read: the committer blocks on it while the
      // workers fill every job in flight.
      awaitMoment(
          packer, [&packer] { return packer.blockedOnStdout() || (sleepMs(1), false); },
          "the packer to be held by a full standard output");
      sleepMs(50);
      packer.signalNow(row.signal);
      return;
    case Moment::kAfterKeyFiles:
      awaitMoment(
          packer,
          [&packer] {
            packer.pump(0);
            return progressOf("out").keyFiles >= 50;
          },
          "50 key files");
      packer.signalNow(row.signal);
      return;
  }
}

/// Every row runs with one job and with four.
class SignalTest : public ::testing::TestWithParam<std::tuple<SignalRow, int>> {};

TEST_P(SignalTest, EndsWithTheSignalAndLeavesNoTemporaryFile) {
  const SignalRow& row = std::get<0>(GetParam());
  const int jobs = std::get<1>(GetParam());
  test::ScopedTempDir dir;
  linkManyKeyboxes();
  if (HasFatalFailure()) return;
  // The inode of each key file of the earlier run: one that changed is this run's.
  std::map<std::string, ino_t> earlier;
  if (row.overEarlierRun) {
    ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "many.xml"}).status, 0);
    earlier = inodesIn("out");
  }
  // A missing data file first: its message is what the first moment holds on.
  const bool early = row.moment == Moment::kReadingTheCommandLine;
  std::vector<std::string> args = {"-j", std::to_string(jobs), "many.xml"};
  if (early) args.insert(args.begin(), "missing.xml");
  if (row.withReport) {
    ASSERT_EQ(mkdir("rep", 0700), 0);
    test::writeFile("rep/run.jsonl", kEarlierReport);
    args.insert(args.begin(), {"--report", "rep/run.jsonl"});
  }
  PackerProcess packer(args, early ? Fault::kPauseBetweenWalks : Fault::kNone, 0);
  signalAt(packer, row);
  const RunResult result = packer.finish();

  EXPECT_EQ(result.status, 128 + row.signal) << result.err;
  const std::optional<Names> left = entries("out");
  if (early) {
    EXPECT_FALSE(left.has_value()) << "out/ made before packing";
    return;
  }
  ASSERT_TRUE(left.has_value());
  size_t keyFiles = 0;
  for (const std::string& n : *left) {
    EXPECT_TRUE(endsWith(n, ".kdb")) << n << " left behind";
    if (endsWith(n, ".kdb")) ++keyFiles;
  }
  if (row.overEarlierRun) {
    EXPECT_EQ(keyFiles, 2000u);  // each name keeps the old key file or the new
  } else {
    EXPECT_LT(keyFiles, 2000u) << "the run ended before the signal";
  }
  EXPECT_EQ(inspectAll(), "");  // every key file whole
  if (row.withReport) {
    checkInterruptedReport(row.signal);
    // A name of its own for each keybox: every key file of this run there
    // is one the report counts.
    size_t ofThisRun = keyFiles;
    if (row.overEarlierRun) {
      ofThisRun = 0;
      for (const auto& [name, inode] : inodesIn("out")) ofThisRun += earlier.count(name) == 0 || earlier[name] != inode;
    }
    const std::string report = test::readFile("rep/run.jsonl");
    const size_t lastStart = report.rfind('\n', report.size() - 2);
    const nlohmann::json closing =
        nlohmann::json::parse(report.substr(lastStart == std::string::npos ? 0 : lastStart + 1));
    EXPECT_EQ(closing["written"], ofThisRun);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Combine(::testing::ValuesIn(signalRows()), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<SignalRow, int>>& param) {
                           return std::get<0>(param.param).name + "_j" + std::to_string(std::get<1>(param.param));
                         });

// A batch stopped by SIGTERM keeps its report, which the join takes as far
// as it goes; resumed with --skip-existing it ends with every key file in
// place and a report that the join passes whole. At one job and at sixteen.
class ResumeTest : public ::testing::TestWithParam<int> {};

TEST_P(ResumeTest, AStoppedBatchResumedIsWholeAndJoins) {
  const std::string jobs = std::to_string(GetParam());
  test::ScopedTempDir dir;
  linkManyKeyboxes();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mkdir("rep", 0700), 0);
  PackerProcess packer({"-q", "-j", jobs, "--report", "rep/run.jsonl", "many.xml"}, Fault::kNone, 0);
  // Held still once 50 key files are there, so that the signal comes before
  // the run can end however fast it goes.
  const bool caught = awaitMoment(
      packer,
      [&packer] {
        packer.pump(0);
        return progressOf("out").keyFiles >= 50 && packer.stop();
      },
      "50 key files");
  ASSERT_TRUE(caught);
  packer.signalNow(SIGTERM);
  packer.resume();
  EXPECT_EQ(packer.finish().status, 128 + SIGTERM);
  checkInterruptedReport(SIGTERM);
  size_t before = 0;
  for (const std::string& n : entries("out").value_or(Names{})) before += endsWith(n, ".kdb") ? 1 : 0;
  ASSERT_LT(before, 2000u) << "the run ended before the signal";

  const test::ProcessResult stopped = test::runProcess({QX_INSPECT_PATH, "-q", "--report", "rep/run.jsonl", "out"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.out.find("rep/run.jsonl: FAILED: report.interrupted: the run was stopped by SIGTERM"),
            std::string::npos);
  EXPECT_EQ(stopped.out.find("report.unexpected"), std::string::npos);
  EXPECT_EQ(stopped.out.find("report.missing"), std::string::npos);

  const test::ProcessResult resumed = test::runProcess(
      {test::packerPath(), "-q", "-j", jobs, "--skip-existing", "--report", "rep/run2.jsonl", "many.xml"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "qxpacker: " + std::to_string(2000 - before) + " key files written, 0 keyboxes skipped, 0 "
                         "data files with errors, " + std::to_string(before) + " already present\n");
  size_t after = 0;
  for (const std::string& n : entries("out").value_or(Names{})) after += endsWith(n, ".kdb") ? 1 : 0;
  EXPECT_EQ(after, 2000u);
  const test::ProcessResult joined = test::runProcess({QX_INSPECT_PATH, "-q", "--report", "rep/run2.jsonl", "out"});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(joined.out.find("FAILED"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Resume, ResumeTest, ::testing::Values(1, 16),
                         [](const ::testing::TestParamInfo<int>& param) { return "j" + std::to_string(param.param); });

// ---- Memory running out ------------------------------------------------------------


/// An address space limit in KiB, at a number of jobs. The limits reach from
/// where the threads' stacks and heaps cannot all be had to where only some
/// keyboxes' conversions fail; whichever it is, a run ends cleanly.
class MemoryLimitTest : public ::testing::TestWithParam<std::tuple<rlim_t, int>> {};

TEST_P(MemoryLimitTest, EndsCleanlyWithWholeKeyFilesAndNoBadInput) {
  if (test::kAddressSanitized || test::kThreadSanitized) {
    GTEST_SKIP() << "a sanitizer reserves more address space than any limit here leaves";
  }
  const auto [kib, jobs] = GetParam();
  test::ScopedTempDir dir;
  std::vector<std::string> keyboxes;
  for (int i = 0; i < 200; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "QXMEM%011d", i);
    keyboxes.push_back(test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()));
  }
  test::writeFile("k200.xml", test::dataFileXml(200, keyboxes));
  PackerProcess packer({"-q", "-j", std::to_string(jobs), "--report", "r.jsonl", "k200.xml"},
                       Fault::kAddressSpaceLimit, kib * 1024);
  const RunResult result = packer.finish();

  EXPECT_TRUE(result.status == 0 || result.status == 1) << result.status << "\n" << result.err;
  EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
  // Every keybox is valid: memory running out is never its fault.
  EXPECT_EQ(result.err.find("does not decode"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("does not match"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("is not issued by"), std::string::npos) << result.err;
  if (result.status == 1) {
    EXPECT_NE(result.err.find("out of memory"), std::string::npos) << result.err;
  }
  // The summary is the last line, whatever ran out.
  const size_t last = result.err.rfind('\n', result.err.size() < 2 ? 0 : result.err.size() - 2);
  const std::string summary = result.err.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(summary.starts_with("qxpacker: ") && summary.find(" key files written, ") != std::string::npos)
      << result.err;
  for (const std::string& n : entries(".").value_or(Names{}))
    EXPECT_TRUE(n == "k200.xml" || n == "r.jsonl" || n == "out") << n << " left behind";
  size_t keyFiles = 0;
  for (const std::string& n : entries("out").value_or(Names{})) {
    EXPECT_TRUE(endsWith(n, ".kdb") && n[0] != '.') << n << " left behind";
    ++keyFiles;
  }
  if (test::fileExists("r.jsonl")) {  // closed with the run's status
    const std::string report = test::readFile("r.jsonl");
    EXPECT_NE(report.find("\"exit_status\":" + std::to_string(result.status) + ","), std::string::npos);
  }
  EXPECT_EQ(inspectAll(), "");  // every key file whole
  if (result.status == 0) {
    EXPECT_EQ(keyFiles, 200u);
  }

  // The checker under the same limit: a file it cannot check is never
  // called failed, and it ends with its status, never on an exception.
  // Ten files are enough: so near its limit the checker spends most of its
  // time in the kernel, and 200 files took a minute.
  std::vector<std::string> check = {"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                    QX_INSPECT_PATH, "--quiet", "-j", std::to_string(jobs)};
  for (const std::string& n : entries("out").value_or(Names{})) {
    if (check.size() >= 17) break;
    check.push_back("out/" + n);
  }
  const test::ProcessResult inspected = test::runProcess(check);
  EXPECT_TRUE(inspected.status == 0 || inspected.status == 2) << inspected.status << "\n" << inspected.err;
  EXPECT_EQ(inspected.out.find("FAILED"), std::string::npos) << inspected.out;
  EXPECT_EQ(inspected.err.find("terminate"), std::string::npos) << inspected.err;
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryLimitTest,
                         ::testing::Combine(::testing::Values<rlim_t>(16000, 24000, 32000, 48000, 64000, 100000,
                                                                      200000, 300000),
                                            ::testing::Values(1, 4, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<rlim_t, int>>& param) {
                           return std::to_string(std::get<0>(param.param)) + "KiB_j" +
                                  std::to_string(std::get<1>(param.param));
                         });

}  // namespace
}  // namespace qx
