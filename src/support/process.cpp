#include "support/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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

}  // namespace qx
