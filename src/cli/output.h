#ifndef QX_CLI_OUTPUT_H_
#define QX_CLI_OUTPUT_H_

#include "cli/progress.h"
#include "support/printout.h"

namespace qx {

/// printf to standard output, unless the run is quiet: the run's own
/// diagnostic lines (the record size, the summary of the command line).
void diag(bool quiet, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Prints what a stage handed up, in order: diagnostic text on standard
/// output unless the run is quiet, messages on standard output, and messages
/// on standard error after taking the progress line off the terminal.
void print(const Printout& printout, bool quiet, ProgressLine* progress);

}  // namespace qx

#endif  // QX_CLI_OUTPUT_H_
