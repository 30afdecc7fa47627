#ifndef QX_TESTS_CHILD_PROCESS_H_
#define QX_TESTS_CHILD_PROCESS_H_

// How the tests start the tools: one way to fork, set a child's streams,
// directory, limits and user, and exec, used by every test that runs one.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx::test {

/// A tool to start in a child process, and how.
struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // where it runs; empty: where the test runs
  int in = -1;                    // its standard input; -1: /dev/null
  int out = -1;                   // its standard output; -1: /dev/null
  int err = -1;                   // its standard error; -1: /dev/null
  int closedFd = -1;              // a standard stream (1 or 2) it starts without, as `>&-` leaves it
  /// The user it runs as, dropped to after the program is opened, so that
  /// the user need only be allowed to run the file itself, wherever the
  /// checkout is.
  std::optional<UnprivilegedUser> asUser;
  /// A SIGALRM after this many seconds, which survives exec: a tool that
  /// blocks ends instead of hanging the suite. 0: none.
  unsigned guardSeconds = 0;
  /// Run in the child once its streams and directory are set, before the
  /// program is opened: limits and streams of a fault. It may end the
  /// child itself (_exit).
  std::function<void()> setUp;
  /// Run in the child after the program is opened and before the user is
  /// dropped to: limits that the opening must not meet.
  std::function<void()> beforeExec;
};

/// Starts the program that how names in a child process and returns its
/// id. The child's streams are dup'ed from how's descriptors, which the caller
/// still owns (open them O_CLOEXEC). Throws when the process cannot be
/// made; a child that cannot be set up ends with status 126, one whose
/// program cannot run with 127.
pid_t startChild(const ChildSpec& how);

/// Waits for the child pid to end: its exit status, or 128 + the signal
/// that ended it.
int waitChild(pid_t pid);

/// The status of a waitpid's wstatus as waitChild gives it.
int childStatus(int wstatus);

}  // namespace qx::test

#endif  // QX_TESTS_CHILD_PROCESS_H_
