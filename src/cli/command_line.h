// The packer's command line, read once.
#ifndef QX_CLI_COMMAND_LINE_H_
#define QX_CLI_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace qx {

/// What one option or argument is.
enum class ArgKind {
  kHelp,
  kVersion,
  kQuiet,
  kType,
  kOutput,
  kJobs,
  kReport,
  kOutDir,
  kCheck,
  kStrict,
  kSync,
  kNoClobber,
  kSkipExisting,
  kTrust,
  kUnknownOption,
  kStdin,       // "-": standard input, as a data file
  kStdinAgain,  // a second "-": standard input can be read only once
  kDataFile
};

inline constexpr char kReportToStdout[] = "-";  // --report's value for standard output
inline constexpr char kStandardInput[] = "-";   // the data file that is standard input

/// One option with its value, or one data file, as the command line holds
/// it, with what the run does with it: a refused step stops the run with its
/// message, a data file is pre-scanned and then packed. The pointers are
/// into argv.
struct ArgStep {
  ArgKind kind;
  const char* name;   // the option as messages show it; a data file's path
  const char* value;  // from its argument or the next one; null when none (or missing)
  int index;          // of its argument in argv
  /// Why the run stops here, the message line as printed (on standard
  /// output for a rejected type word, which has no line break); empty when
  /// the step is taken.
  std::string refusal;
  bool refusalOnStdout = false;
  /// A refusal that the reading of the early flags does not stop at: an
  /// output directory's name over the limit.
  bool refusedLate = false;
  int jobs = 0;  // -j's count, when taken

  bool isDataFile() const { return kind == ArgKind::kDataFile || kind == ArgKind::kStdin; }
  bool refused() const { return !refusal.empty(); }
};

/// The command line read once by support/option_reader.h, strictly left to
/// right, into steps: a long option with or without "=value", or a cluster of short ones (-qj4,
/// -qtkeybox) where the first that takes a value takes the rest of the
/// argument, or else the next argument. After "--" every argument is a data
/// file ("-" still standard input). Every step is kept, past any that stops
/// the run: each reader of the steps stops where it must.
struct CommandLine {
  int argc = 0;
  char** argv = nullptr;
  std::vector<ArgStep> steps;

  /// Whether this is the reading of exactly these arguments.
  bool readFrom(int count, char** vector) const { return argv == vector && argc == count && argv != nullptr; }
};

CommandLine readCommandLine(int argc, char** argv);

/// The flags that change what a run prints before the steps are taken:
/// --version/-V (the version line and nothing else), --quiet/-q, and a last
/// --report whose value is "-" (the report on standard output, which then
/// carries nothing else). Read up to where the run would stop: "--help", a
/// refused step. Whichever of --version, --help or a command-line error
/// comes first decides the run.
struct EarlyFlags {
  bool version = false;
  bool quiet = false;
  bool reportToStdout = false;
};
EarlyFlags readEarlyFlags(const CommandLine& commandLine);

}  // namespace qx

#endif  // QX_CLI_COMMAND_LINE_H_
