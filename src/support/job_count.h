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

/// The packer's default workers on cpus CPUs: all of them up to 8; beyond,
/// five fewer (the reader, the committer and three parser threads are busy
/// beside the workers), at least 8 and at most 12, where the output
/// directory's lock in the kernel, not the CPUs, bounds a run: on 15 CPUs
/// 100,000 keyboxes pack fastest at 10 to 12 workers (bench/results.md).
int packerJobsFor(int cpus);
/// packerJobsFor the CPUs this process may run on.
int defaultPackerJobCount();

}  // namespace qx

#endif  // QX_SUPPORT_JOB_COUNT_H_
