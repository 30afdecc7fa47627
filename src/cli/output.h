#ifndef QX_CLI_OUTPUT_H_
#define QX_CLI_OUTPUT_H_

namespace qx {

/// Set by --quiet: the run leaves out its progress and diagnostic lines on
/// standard output. Messages that report a problem never depend on it.
extern bool quietRun;

/// printf to standard output, unless the run is quiet. Every progress and
/// diagnostic line of a normal run goes through here, and nothing else does.
void diag(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qx

#endif  // QX_CLI_OUTPUT_H_
