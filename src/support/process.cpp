#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/descriptors.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

bool ignoreSignal(int signal, const char* name, std::string* error) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) == 0) return true;
  *error = std::string("cannot ignore ") + name + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool hardenProcess(std::string* error) {
  const rlimit none = {0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0 || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    *error = std::string("cannot switch core dumps off: ") + std::strerror(errno);
    return false;
  }
  return ignoreSignal(SIGPIPE, "SIGPIPE", error) && ignoreSignal(SIGXFSZ, "SIGXFSZ", error);
}

bool openStandardStreams(std::string* error) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: fd itself, as those below it are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      *error = std::string("cannot open /dev/null: ") + std::strerror(errno);
      return false;
    }
    if (opened != fd) {
      const bool moved = dup2(opened, fd) == fd;
      const int dupErr = errno;
      close(opened);
      if (!moved) {
        *error = std::string("cannot open /dev/null: ") + std::strerror(dupErr);
        return false;
      }
    }
  }
  return true;
}

bool startTool(std::string* error) {
  // Before anything else, so that the library has yet to allocate; should it
  // have, only its error queue tells of a failed allocation.
  countOpensslAllocationFailures();
  if (!openStandardStreams(error) || !hardenProcess(error)) return false;
  // Refused, the limit stays as it was: the descriptor budgets allow for it.
  raiseDescriptorLimit();
  return true;
}

}  // namespace qx
