#include "support/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace qx {

namespace {

/// Open descriptors, from /proc/self/fd less the one that reads it; -1 when
/// it cannot be read.
long openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

/// Without /proc: the lowest free descriptor (everything below it is
/// taken), and a margin for those open above it.
long openDescriptorsEstimate() {
  constexpr long kMargin = 16;
  const int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return kMargin;
  close(probe);
  return probe + kMargin;
}

}  // namespace

bool raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t descriptorsFree() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  long open = openDescriptors();
  if (open < 0) open = openDescriptorsEstimate();
  const rlim_t used = static_cast<rlim_t>(open);
  return limit.rlim_cur > used ? static_cast<size_t>(limit.rlim_cur - used) : 0;
}

}  // namespace qx
