// Ending a run on SIGINT, SIGTERM or SIGHUP without leaving temporary key
// files behind.
#ifndef QX_CLI_INTERRUPT_H_
#define QX_CLI_INTERRUPT_H_

#include "keyfile/temp_file.h"

namespace qx {

/// Makes SIGINT, SIGTERM and SIGHUP remove every temporary file registered in
/// tempFiles and then end the process as the signal itself would (its
/// default action, so the caller sees the signal's status, 128 + its number
/// in a shell). A signal the process was started with ignored stays
/// ignored, as a shell's background job expects. tempFiles must outlive the
/// handlers; a signal handler can reach nothing but process-wide state, so
/// this pointer is the one process-wide thing of a run.
void installTerminationHandlers(TempFileRegistry* tempFiles);

/// Puts the default actions back (the ignored ones stay ignored) and forgets
/// the registry.
void removeTerminationHandlers();

}  // namespace qx

#endif  // QX_CLI_INTERRUPT_H_
