#ifndef QX_CLI_REPORTER_H_
#define QX_CLI_REPORTER_H_

#include <cstdint>
#include <string_view>

#include "cli/progress.h"
#include "support/printout.h"

namespace qx {

/// The packer's one writer of standard output, standard error and the
/// progress line: what the stages hand up, the keybox and data file lines,
/// refusals, run errors and the summary all go out through it, and it takes
/// the progress line off the terminal before any message, so that no caller
/// has to. One thread at a time uses it: the command line's, then the
/// committer's while the data files are packed, then the command line's.
class Reporter {
 public:
  /// Text on standard output, whatever the run's quiet flag.
  void out(std::string_view text);
  /// Diagnostic text on standard output, unless quiet: the record size and
  /// the summary of the command line.
  void diag(bool quiet, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// A message on standard error (with its own line break, when it has one).
  void error(std::string_view text);
  /// error, printf-style, with nothing allocated.
  void errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// What a stage handed up, in order: diagnostic text on standard output
  /// unless quiet, messages on standard output, messages on standard error.
  void print(const Printout& printout, bool quiet);

  /// The progress line of one data file: begun (when progressWanted(quiet)),
  /// moved on by one keybox done, taken away at the file's end.
  void startFile(const char* name, bool quiet) { progress_.start(name, quiet); }
  void tick(int32_t done, int32_t declared) { progress_.tick(done, declared); }
  void finishFile() { progress_.finish(); }

  /// Flushes standard output: true when everything printed there reached
  /// it; otherwise says so on standard error. A problem reported on
  /// standard output (a key file not written) must not vanish unseen.
  bool flushOut();

 private:
  ProgressLine progress_;
};

}  // namespace qx

#endif  // QX_CLI_REPORTER_H_
