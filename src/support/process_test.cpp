#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

/// What a process sees of the settings hardenProcess makes, one line each.
std::string observeSettings(const std::string& scratchFile) {
  std::string seen;
  rlimit core{};
  getrlimit(RLIMIT_CORE, &core);
  seen += "core limit " + std::to_string(core.rlim_cur) + " " + std::to_string(core.rlim_max) + "\n";
  seen += "dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\n";

  int fds[2];
  if (pipe(fds) != 0) return seen + "no pipe\n";
  close(fds[0]);
  const ssize_t toClosedPipe = write(fds[1], "x", 1);
  seen += "closed pipe: " + std::to_string(toClosedPipe) + " " + std::strerror(errno) + "\n";
  close(fds[1]);

  const rlimit size = {16, 16};
  const int fd = open(scratchFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || setrlimit(RLIMIT_FSIZE, &size) != 0) return seen + "no size limit\n";
  const std::string bytes(32, 'x');
  const ssize_t first = write(fd, bytes.data(), bytes.size());
  const ssize_t second = write(fd, bytes.data(), bytes.size());
  seen += "size limit: " + std::to_string(first) + ", then " + std::to_string(second) + " " + std::strerror(errno) +
          "\n";
  close(fd);
  return seen;
}

/// Runs look in a child process, since what it changes cannot be undone, and
/// returns what it saw, with a note when the child did not end with 0.
std::string seenInChild(const std::function<std::string()>& look) {
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  // Above the standard numbers, which a look may close or replace.
  const int out = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
  close(report[1]);
  if (out < 0) return "no descriptor";
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    const std::string seen = look();
    _exit(write(out, seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 1);
  }
  close(out);
  std::string seen;
  char buf[512];
  for (ssize_t n; pid > 0 && (n = read(report[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return "no child";
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) seen += " (child ended with " + std::to_string(wstatus) + ")";
  return seen;
}

// Runs in a child, since the settings cannot be undone: it starts from
// core dumps allowed as far as its limits go, hardens itself and reports what
// it then sees. Without the signals ignored the child would die at the
// closed pipe or at the size limit.
TEST(HardenProcess, NoCoreDumpAndWriteFailuresInsteadOfSignals) {
  test::ScopedTempDir dir(false);
  const std::string seen = seenInChild([&] {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    std::string error;
    return hardenProcess(&error) ? observeSettings(dir.path() + "/f") : "failed: " + error;
  });
  EXPECT_EQ(seen,
            "core limit 0 0\n"
            "dumpable 0\n"
            "closed pipe: -1 Broken pipe\n"
            "size limit: 16, then -1 File too large\n");
}

/// What descriptors 0 to 2 are, one word each: "null" for /dev/null,
/// "closed", or "other"; then whether the next open gets a number above them.
std::string describeStandardStreams() {
  struct stat null;
  if (stat("/dev/null", &null) != 0) return "no /dev/null";
  std::string seen;
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      seen += "closed ";
    } else {
      seen += S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev ? "null " : "other ";
    }
  }
  const int next = open("/dev/null", O_RDONLY);
  return seen + (next > 2 ? "next above" : "next " + std::to_string(next));
}

// A closed standard stream is /dev/null afterwards, whichever of them are
// closed, so the next file opened gets a number above them; an open one is
// left as it is.
TEST(OpenStandardStreams, ClosedOnesBecomeDevNull) {
  const struct {
    std::vector<int> closed;
    std::string seen;
  } cases[] = {
      {{1}, "other null other next above"},
      {{2}, "other other null next above"},
      {{0, 2}, "null other null next above"},
      {{0, 1, 2}, "null null null next above"},
      {{}, "other other other next above"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    const std::string seen = seenInChild([&]() -> std::string {
      // Those that stay open are no /dev/null, so that each word tells.
      int other[2];
      if (pipe(other) != 0 || dup2(other[0], 0) < 0 || dup2(other[1], 1) < 0 || dup2(other[1], 2) < 0)
        return "no pipe";
      close(other[0]);
      close(other[1]);
      for (int fd : c.closed) close(fd);
      std::string error;
      return openStandardStreams(&error) ? describeStandardStreams() : "failed: " + error;
    });
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace qx
