// qxinspect's run: the files checked on the workers, their verdicts in the
// order given, the run report's own verdicts, the totals and the status.
#ifndef QX_INSPECT_INSPECT_RUN_H_
#define QX_INSPECT_INSPECT_RUN_H_

namespace qx {

/// The whole run over argv: reads the command line, checks every file and
/// prints the outcome; the exit status (options.h).
int runInspect(int argc, char** argv);

}  // namespace qx

#endif  // QX_INSPECT_INSPECT_RUN_H_
