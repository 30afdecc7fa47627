#include "cli/command_line.h"

#include <cstring>
#include <utility>

#include "keyfile/writer.h"
#include "support/escape.h"
#include "support/job_count.h"
#include "support/option_reader.h"

namespace qx {

namespace {

/// Whether the option takes a value: the rest of its argument (--opt=value,
/// -oVALUE) or else the next argument.
constexpr bool takesValue(ArgKind kind) {
  return kind == ArgKind::kType || kind == ArgKind::kOutput || kind == ArgKind::kJobs || kind == ArgKind::kReport ||
         kind == ArgKind::kOutDir || kind == ArgKind::kTrust;
}

constexpr OptionSpec option(const char* shortName, const char* longName, ArgKind kind) {
  return {shortName, longName, static_cast<int>(kind), takesValue(kind)};
}

constexpr OptionSpec kOptions[] = {
    option("-h", "--help", ArgKind::kHelp),
    option("-V", "--version", ArgKind::kVersion),
    option("-q", "--quiet", ArgKind::kQuiet),
    option("-t", "--type", ArgKind::kType),
    option("-o", "--output", ArgKind::kOutput),
    option("-j", "--jobs", ArgKind::kJobs),
    option(nullptr, "--report", ArgKind::kReport),
    option(nullptr, "--out-dir", ArgKind::kOutDir),
    option(nullptr, "--check", ArgKind::kCheck),
    option(nullptr, "--strict", ArgKind::kStrict),
    option(nullptr, "--sync", ArgKind::kSync),
    option(nullptr, "--no-clobber", ArgKind::kNoClobber),
    option(nullptr, "--skip-existing", ArgKind::kSkipExisting),
    option(nullptr, "--trust", ArgKind::kTrust),
};

/// What the run makes of one step of the reader: an option's kind, an
/// unknown option, standard input ("-", even after "--") or a data file.
ArgKind kindOf(const OptionStep& step) {
  switch (step.kind) {
    case OptionStep::Kind::kOption: return static_cast<ArgKind>(step.id);
    case OptionStep::Kind::kUnknown: return ArgKind::kUnknownOption;
    default: return std::strcmp(step.value, kStandardInput) == 0 ? ArgKind::kStdin : ArgKind::kDataFile;
  }
}

/// Decides whether the run takes the step, and sets its refusal when not.
void judge(ArgStep& step) {
  // A report, an output directory or a bundle of roots needs a name: an
  // empty one is no value either.
  if (takesValue(step.kind) &&
      (step.value == nullptr || ((step.kind == ArgKind::kReport || step.kind == ArgKind::kOutDir ||
                                  step.kind == ArgKind::kTrust) &&
                                 step.value[0] == '\0'))) {
    step.refusal = "Error: option " + std::string(step.name) + " needs a value.\n";
    return;
  }
  switch (step.kind) {
    case ArgKind::kType:
      if (std::strcmp(step.value, "binary") == 0 || std::strcmp(step.value, "text") == 0) {
        step.refusal = "Unsupport filetype " + std::string(step.value) + " now.";
        step.refusalOnStdout = true;
      } else if (std::strcmp(step.value, "keybox") != 0) {
        step.refusal = "Cannot recognize filetype " + std::string(step.value);
        step.refusalOnStdout = true;
      }
      return;
    case ArgKind::kOutDir:
      if (std::strlen(step.value) > kMaxOutDirBytes) {
        step.refusal = "Error: option " + std::string(step.name) + " needs a directory name of at most " +
                       std::to_string(kMaxOutDirBytes) + " bytes.\n";
        step.refusedLate = true;
      }
      return;
    case ArgKind::kJobs:
      if (!parseJobCount(step.value, &step.jobs))
        step.refusal = "Error: option " + std::string(step.name) + " needs a whole number from 1 to " +
                       std::to_string(kMaxJobs) + ".\n";
      return;
    case ArgKind::kUnknownOption:
      step.refusal = "Error: unknown option " + escapeControlChars(step.name) + ".\n";
      return;
    case ArgKind::kStdinAgain:
      step.refusal = "Error: standard input (-) can be read only once.\n";
      return;
    default:
      return;
  }
}

}  // namespace

CommandLine readCommandLine(int argc, char** argv) {
  CommandLine commandLine;
  commandLine.argc = argc;
  commandLine.argv = argv;
  bool stdinSeen = false;
  for (const OptionStep& read : readOptions(argc, argv, {kOptions, GluedValue::kRest})) {
    ArgStep step{kindOf(read), read.name, read.value, read.index, {}};
    if (step.kind == ArgKind::kStdin && std::exchange(stdinSeen, true)) step.kind = ArgKind::kStdinAgain;
    judge(step);
    commandLine.steps.push_back(std::move(step));
  }
  return commandLine;
}

EarlyFlags readEarlyFlags(const CommandLine& commandLine) {
  EarlyFlags flags;
  for (const ArgStep& step : commandLine.steps) {
    if (step.kind == ArgKind::kHelp || (step.refused() && !step.refusedLate)) break;
    if (step.kind == ArgKind::kVersion) {
      flags.version = true;
      break;
    }
    if (step.kind == ArgKind::kQuiet) flags.quiet = true;
    if (step.kind == ArgKind::kReport) flags.reportToStdout = std::strcmp(step.value, kReportToStdout) == 0;
  }
  return flags;
}

}  // namespace qx
