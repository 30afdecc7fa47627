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

int defaultJobCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(count, 1, kDefaultJobsCap);
}

}  // namespace qx
