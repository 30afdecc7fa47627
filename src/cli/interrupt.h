// Ending a run on SIGINT, SIGTERM or SIGHUP without leaving temporary key
// files behind.
#ifndef QX_CLI_INTERRUPT_H_
#define QX_CLI_INTERRUPT_H_

#include "keyfile/placed_ahead.h"
#include "keyfile/temp_file.h"

namespace qx {
class RunReport;
}

namespace qx {

/// Makes SIGINT, SIGTERM and SIGHUP remove every temporary file registered in
/// tempFiles and then end the process as the signal itself would (its
/// default action, so the caller sees the signal's status, 128 + its number
/// in a shell). The signals are blocked in the calling thread, which every
/// thread started after inherits, and taken on a thread of their own; call
/// it before the run starts any thread. A signal the process was started
/// with ignored (as a shell's background job is) or blocked stays so.
/// tempFiles must outlive the handling; signals are the process's, so this
/// pointer is the one process-wide thing of a run. Without a thread to be
/// had, the signals keep their default actions.
void installTerminationHandlers(TempFileRegistry* tempFiles);

/// The run report that a termination signal finishes before the process
/// ends (RunReport::finishInterrupted, with sync for --sync), or null for
/// none: set once it is open, cleared before it goes.
void setInterruptedReport(RunReport* report, bool sync);

/// The key files that workers place before the committer counts them, which
/// a termination signal removes where they are not counted (before the
/// report is finished, once every count under way is over), or null for
/// none: set before the pipeline starts, cleared once it has ended.
void setPlacedAheadFiles(PlacedAheadFiles* files);

/// Stops taking the signals and unblocks them in the calling thread (the
/// one that installed them), so they have their default actions again, and
/// forgets the registry.
void removeTerminationHandlers();

}  // namespace qx

#endif  // QX_CLI_INTERRUPT_H_
