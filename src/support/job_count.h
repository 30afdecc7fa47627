// How many threads a tool runs: the -j/--jobs value and its default, the
// same for every tool of the project.
#ifndef QX_SUPPORT_JOB_COUNT_H_
#define QX_SUPPORT_JOB_COUNT_H_

#include <string_view>

namespace qx {

/// The most threads a tool starts at all, and by default.
inline constexpr int kMaxJobs = 256;
inline constexpr int kDefaultJobsCap = 16;

/// Reads a job count: decimal digits only (no sign, no spaces, leading zeros
/// allowed), a value from 1 to kMaxJobs. False, *jobs untouched, for
/// anything else.
bool parseJobCount(std::string_view text, int* jobs);

/// The CPUs this process may run on, at most kDefaultJobsCap, at least 1.
int defaultJobCount();

}  // namespace qx

#endif  // QX_SUPPORT_JOB_COUNT_H_
