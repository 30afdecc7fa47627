#include "support/job_count.h"

#include <sched.h>

#include <algorithm>

namespace qx {

bool parseJobCount(std::string_view text, int* jobs) {
  if (text.empty()) return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > kMaxJobs) return false;  // stops before the sum could overflow
  }
  if (value < 1) return false;
  *jobs = value;
  return true;
}

namespace {

/// The CPUs this process may run on, at least 1.
int cpusToRunOn() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return std::max(sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1, 1);
}

}  // namespace

int defaultJobCount() { return std::min(cpusToRunOn(), kDefaultJobsCap); }

int packerJobsFor(int cpus) {
  if (cpus <= 8) return std::max(cpus, 1);
  return std::clamp(cpus - 5, 8, 12);
}

int defaultPackerJobCount() { return packerJobsFor(cpusToRunOn()); }

}  // namespace qx
