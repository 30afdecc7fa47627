/*
 * Starts a program in a forked child and turns its end into one number. startChild prepares argv
 * and forks; runChild then sets up the child in a fixed order and executes the program, leaving by
 * _exit on failure; waitChild reaps it.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace qx::test {

namespace {

/// In the child: the descriptor fd as standard stream target, /dev/null
/// for -1 (opened with the given flags).
bool setStream(int fd, int target, int nullFlags) {
  if (fd < 0) {
    fd = open("/dev/null", nullFlags | O_CLOEXEC);
    if (fd < 0) return false;
  }
  // dup2 onto the same number would leave close-on-exec set, so that case clears the flag itself.
  return fd == target ? fcntl(fd, F_SETFD, 0) == 0 : dup2(fd, target) == target;
}

[[noreturn]] void runChild(const ChildSpec& how, char* const* argv) {
  if (!setStream(how.in, 0, O_RDONLY) || !setStream(how.out, 1, O_WRONLY) || !setStream(how.err, 2, O_WRONLY))
    _exit(126);
  if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) _exit(126);
  if (how.guardSeconds != 0) alarm(how.guardSeconds);
  if (how.setUp) how.setUp();
  const int program = open(argv[0], O_PATH | O_CLOEXEC);
  if (program < 0) _exit(127);
  if (how.beforeExec) how.beforeExec();
  if (how.asUser && !dropPrivileges(*how.asUser)) {
    const char message[] = "cannot become the unprivileged user\n";
    [[maybe_unused]] const ssize_t written = write(2, message, sizeof message - 1);
    _exit(126);
  }
  // Closed only now, since an earlier open would have taken the freed number.
  if (how.closedFd >= 0) close(how.closedFd);
  fexecve(program, argv, environ);
  _exit(127);
}

}  // namespace

pid_t startChild(const ChildSpec& how) {
  if (how.argv.empty()) throw std::invalid_argument("startChild: no program");
  // Made before the fork: the child of a threaded test allocates nothing
  // it need not.
  std::vector<char*> argv;
  for (const std::string& a : how.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Flushed so that the child inherits no unwritten output.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) runChild(how, argv.data());
  return pid;
}

// A child ended by SIGALRM, signal 14, gives 142.
int childStatus(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus); }

int waitChild(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    // An interrupted wait is repeated; another error gives -1.
    if (errno != EINTR) return -1;
  }
  return childStatus(wstatus);
}

}  // namespace qx::test
