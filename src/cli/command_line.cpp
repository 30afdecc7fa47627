#include "cli/command_line.h"

#include <cstring>
#include <utility>

#include "keyfile/writer.h"
#include "support/escape.h"
#include "support/job_count.h"

namespace qx {

namespace {

/// Whether the option takes a value: the rest of its argument (--opt=value,
/// -oVALUE) or else the next argument.
bool takesValue(ArgKind kind) {
  return kind == ArgKind::kType || kind == ArgKind::kOutput || kind == ArgKind::kJobs || kind == ArgKind::kReport ||
         kind == ArgKind::kOutDir || kind == ArgKind::kTrust;
}

struct OptionName {
  const char* name;
  ArgKind kind;
};

constexpr OptionName kLongOptions[] = {
    {"--help", ArgKind::kHelp},     {"--version", ArgKind::kVersion}, {"--quiet", ArgKind::kQuiet},
    {"--type", ArgKind::kType},     {"--output", ArgKind::kOutput},   {"--jobs", ArgKind::kJobs},
    {"--report", ArgKind::kReport}, {"--out-dir", ArgKind::kOutDir},  {"--check", ArgKind::kCheck},
    {"--strict", ArgKind::kStrict}, {"--sync", ArgKind::kSync},       {"--no-clobber", ArgKind::kNoClobber},
    {"--skip-existing", ArgKind::kSkipExisting},
    {"--trust", ArgKind::kTrust},
};

constexpr OptionName kShortOptions[] = {
    {"-h", ArgKind::kHelp}, {"-V", ArgKind::kVersion}, {"-q", ArgKind::kQuiet},
    {"-t", ArgKind::kType}, {"-o", ArgKind::kOutput},  {"-j", ArgKind::kJobs},
};

/// One option as an argument holds it: its kind, its name as messages show
/// it, and the value the argument itself carries (null when none).
struct OptionUse {
  ArgKind kind;
  const char* name;
  const char* value;
};

/// The options one argument holds, in order; "--" is none (endOfOptions
/// set). An argument with a name that is none of the options is that one
/// unknown option, whole.
std::vector<OptionUse> splitArg(const char* arg, bool* endOfOptions) {
  if (std::strcmp(arg, "--") == 0) {
    *endOfOptions = true;
    return {};
  }
  if (std::strcmp(arg, "-") == 0) return {{ArgKind::kStdin, arg, arg}};
  if (arg[0] != '-') return {{ArgKind::kDataFile, arg, arg}};
  const std::vector<OptionUse> unknown{{ArgKind::kUnknownOption, arg, nullptr}};
  if (arg[1] == '-') {
    const char* equals = std::strchr(arg, '=');
    const size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - arg) : std::strlen(arg);
    for (const OptionName& option : kLongOptions) {
      if (std::strlen(option.name) != nameLength || std::strncmp(option.name, arg, nameLength) != 0) continue;
      if (equals != nullptr && !takesValue(option.kind)) return unknown;
      return {{option.kind, option.name, equals != nullptr ? equals + 1 : nullptr}};
    }
    return unknown;
  }
  std::vector<OptionUse> uses;
  for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
    const OptionName* found = nullptr;
    for (const OptionName& option : kShortOptions)
      if (option.name[1] == *letter) found = &option;
    if (found == nullptr) return unknown;
    const bool valued = takesValue(found->kind) && letter[1] != '\0';
    uses.push_back({found->kind, found->name, valued ? letter + 1 : nullptr});
    if (takesValue(found->kind)) break;
  }
  return uses;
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
  bool optionsEnded = false;
  bool stdinSeen = false;
  for (int i = 1; i < argc; ++i) {
    const int index = i;
    bool endOfOptions = false;
    std::vector<OptionUse> uses = splitArg(argv[i], &endOfOptions);
    if (optionsEnded && (uses.empty() || uses[0].kind != ArgKind::kStdin)) {
      uses = {{ArgKind::kDataFile, argv[i], argv[i]}};
    } else if (endOfOptions) {
      optionsEnded = true;
    }
    for (const OptionUse& use : uses) {
      ArgStep step{use.kind, use.name, use.value, index, {}};
      if (step.kind == ArgKind::kStdin && std::exchange(stdinSeen, true)) step.kind = ArgKind::kStdinAgain;
      if (takesValue(step.kind) && step.value == nullptr && i + 1 < argc) step.value = argv[++i];
      judge(step);
      commandLine.steps.push_back(std::move(step));
    }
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
