// The run driver: command line, run summary, run key and the loop over the
// data files.
#include "cli/driver.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <new>
#include <vector>

#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/pipeline.h"
#include "keybox/reader.h"
#include "keybox/record.h"
#include "keyfile/header.h"
#include "keyfile/out_dir.h"
#include "keyfile/temp_file.h"
#include "support/escape.h"
#include "support/out_of_memory.h"
#include "support/regular_file.h"

namespace qx {

namespace {

constexpr int32_t kKeyboxItemSize = CA_RECORD_SIZE;

/// What one option or argument is. Every walk over the command line splits
/// its arguments with splitArg and walks them with walkArgs, so all walks
/// agree on which arguments are data files and which are values.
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
  kEndOfOptions,
  kUnknownOption,
  kStdin,       // "-": standard input, as a data file
  kStdinAgain,  // a second "-": standard input can be read only once
  kDataFile
};

constexpr char kReportToStdout[] = "-";  // --report's value for standard output
constexpr char kStandardInput[] = "-";   // the data file that is standard input

/// Whether the option takes a value: the rest of its argument (--opt=value,
/// -oVALUE) or else the next argument.
bool takesValue(ArgKind kind) {
  return kind == ArgKind::kType || kind == ArgKind::kOutput || kind == ArgKind::kJobs || kind == ArgKind::kReport ||
         kind == ArgKind::kOutDir;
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

/// The options one argument holds, in order: a long option, with or without
/// "=value", or a cluster of short ones (-qj4, -qtkeybox), where the first
/// that takes a value takes the rest of the argument. An argument with a
/// name that is none of the options is that one unknown option, whole.
std::vector<OptionUse> splitArg(const char* arg) {
  if (std::strcmp(arg, "--") == 0) return {{ArgKind::kEndOfOptions, arg, nullptr}};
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

/// One step of a walk: an option with its value (from its argument or the
/// next one; null when it takes none, or when it needs one and the command
/// line has ended), or a data file (its path as value, standard input's "-"
/// included), with the index of its argument.
struct WalkStep {
  ArgKind kind;
  const char* name;
  const char* value;
  int index;
};

/// Walks the command line, strictly left to right, handing each option and
/// data file to step until it returns false. After "--" every argument is a
/// data file ("-" still standard input).
template <typename Step>
void walkArgs(int argc, char** argv, Step&& step) {
  bool optionsEnded = false;
  bool stdinSeen = false;
  for (int i = 1; i < argc; ++i) {
    const int index = i;
    std::vector<OptionUse> uses = splitArg(argv[i]);
    if (optionsEnded && uses[0].kind != ArgKind::kStdin) uses = {{ArgKind::kDataFile, argv[i], argv[i]}};
    for (OptionUse& use : uses) {
      if (use.kind == ArgKind::kStdin && std::exchange(stdinSeen, true)) use.kind = ArgKind::kStdinAgain;
      if (use.kind == ArgKind::kEndOfOptions && !optionsEnded) {
        optionsEnded = true;
        continue;
      }
      if (takesValue(use.kind) && use.value == nullptr && i + 1 < argc) use.value = argv[++i];
      if (!step(WalkStep{use.kind, use.name, use.value, index})) return;
    }
  }
}

/// Pre-scans one data file of the first walk; an unreadable one is reported
/// and remembered, so that the parse walk does not report it a second time.
/// A stream stays open, with what the pre-scan read of it, for its full read.
void prescanDataFile(PackerRun& run, int index, const char* path, bool standardInput) {
  std::string error;
  bool stream = false;
  std::FILE* file = openDataFile(standardInput ? kStandardInput : path, &error, &stream);
  Printout messages;
  if (file != nullptr) {
    DataStream& kept = run.streams[static_cast<size_t>(index)];
    parseKeyboxNum(run.reader, file, &messages, stream ? &kept.head : nullptr);
    if (stream && std::ferror(file)) {
      error = std::strerror(errno != 0 ? errno : EIO);
      OPENSSL_cleanse(kept.head.data(), kept.head.size());
      kept.head.clear();
      std::fclose(file);
      file = nullptr;
    } else if (stream) {
      kept.file.reset(file);
    } else {
      std::fclose(file);
    }
  }
  if (file == nullptr) {
    std::fprintf(stderr, "Error: cannot read data file %s: %s\n", escapeControlChars(path).c_str(), error.c_str());
    ++run.tally.dataFilesWithErrors;
    run.prescanFailures[static_cast<size_t>(index)] = error;
    return;
  }
  ProgressLine noProgress;  // none while the command line is read
  print(messages, run.settings.quiet, &noProgress);
}

/// Reads one data file in full into the pipeline: a stream from where its
/// pre-scan stopped, anything else opened anew.
void packDataFile(PackerRun& run, Pipeline& pipeline, uint32_t number, int index, const char* path) {
  if (static_cast<size_t>(index) < run.prescanFailures.size() && !run.prescanFailures[static_cast<size_t>(index)].empty()) {
    // Said and counted already; the report has it in its place.
    pipeline.fileUnreadable(number, path, run.prescanFailures[static_cast<size_t>(index)], true);
    return;
  }
  DataStream* stream = static_cast<size_t>(index) < run.streams.size() && run.streams[static_cast<size_t>(index)].file
                           ? &run.streams[static_cast<size_t>(index)]
                           : nullptr;
  std::string error;
  std::FILE* file = stream != nullptr ? stream->file.release() : openDataFile(path, &error);
  if (file == nullptr) {
    pipeline.fileUnreadable(number, path, error, false);
    return;
  }
  // Closed however the read ends: it may stop with the run out of memory.
  const std::unique_ptr<std::FILE, DataStream::Closer> owned(file);
  pipeline.fileStart(number, path);
  KeyboxReadResult result;
  parseKeyboxData(run.reader, file, number, pipeline, &result, stream != nullptr ? &stream->head : nullptr);
  if (stream != nullptr) {
    OPENSSL_cleanse(stream->head.data(), stream->head.size());
    stream->head.clear();
  }
  pipeline.fileEnd(result);
}

}  // namespace

std::FILE* openDataFile(const char* path, std::string* error, bool* stream) {
  bool isStream = false;
  int fd;
  if (stream == nullptr) {
    fd = openRegularFile(path, error);
  } else if (std::strcmp(path, kStandardInput) == 0) {
    fd = openStandardInput(error);
    isStream = true;
  } else {
    fd = openRegularFileOrStream(path, &isStream, error);
  }
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    *error = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (stream != nullptr) *stream = isStream;
  return file;
}

EarlyFlags readEarlyFlags(int argc, char** argv) {
  EarlyFlags flags;
  walkArgs(argc, argv, [&](const WalkStep& step) {
    switch (step.kind) {
      case ArgKind::kVersion:
        flags.version = true;
        return false;
      case ArgKind::kQuiet:
        flags.quiet = true;
        return true;
      case ArgKind::kType:
        return step.value != nullptr && std::strcmp(step.value, "keybox") == 0;
      case ArgKind::kOutput:
        return step.value != nullptr;
      case ArgKind::kOutDir:
        return step.value != nullptr && step.value[0] != '\0';
      case ArgKind::kJobs: {
        int jobs = 0;
        return step.value != nullptr && parseJobCount(step.value, &jobs);
      }
      case ArgKind::kReport:
        if (step.value == nullptr || step.value[0] == '\0') return false;
        flags.reportToStdout = std::strcmp(step.value, kReportToStdout) == 0;
        return true;
      case ArgKind::kCheck:
      case ArgKind::kStrict:
      case ArgKind::kSync:
      case ArgKind::kNoClobber:
      case ArgKind::kStdin:
      case ArgKind::kDataFile:
        return true;
      case ArgKind::kHelp:
      case ArgKind::kEndOfOptions:  // the options have ended: nothing after it is a flag
      case ArgKind::kUnknownOption:
      case ArgKind::kStdinAgain:
        return false;
    }
    return false;
  });
  return flags;
}

namespace {

/// Takes the value of -j or --jobs (named `option`), or says why not.
bool setJobs(RunSettings& settings, const char* option, const char* value) {
  if (!parseJobCount(value, &settings.jobs)) {
    std::fprintf(stderr, "Error: option %s needs a whole number from 1 to %d.\n", option, kMaxJobs);
    return false;
  }
  return true;
}

/// Whether path is the same file as one of the data files (by device and
/// inode, so that another name of it counts too). A name that does not
/// exist yet names none.
bool namesADataFile(const std::string& path, const std::vector<const char*>& dataFiles) {
  struct stat target;
  if (stat(path.c_str(), &target) != 0) return false;
  for (const char* dataFile : dataFiles) {
    struct stat st;
    if (stat(dataFile, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) return true;
  }
  return false;
}

}  // namespace

int32_t parseCmdArgs(PackerRun& run, int argc, char** argv) {
  if (argc <= 1) return 1;
  RunSettings& settings = run.settings;
  run.prescanFailures.assign(static_cast<size_t>(argc), std::string());
  run.streams.clear();
  run.streams.resize(static_cast<size_t>(argc));
  std::vector<const char*> dataFiles;
  int32_t result = 0;
  auto stop = [&result](int32_t value) {
    result = value;
    return false;
  };
  walkArgs(argc, argv, [&](const WalkStep& step) {
    // A report or an output directory needs a name: an empty one is no value either.
    if (takesValue(step.kind) &&
        (step.value == nullptr ||
         ((step.kind == ArgKind::kReport || step.kind == ArgKind::kOutDir) && step.value[0] == '\0'))) {
      std::fprintf(stderr, "Error: option %s needs a value.\n", step.name);
      return stop(-1);
    }
    switch (step.kind) {
      case ArgKind::kHelp:
        return stop(1);
      case ArgKind::kVersion:
        return stop(kShowVersion);
      case ArgKind::kQuiet:
        settings.quiet = true;
        return true;
      case ArgKind::kType:
        if (std::strcmp(step.value, "binary") == 0 || std::strcmp(step.value, "text") == 0) {
          std::printf("Unsupport filetype %s now.", step.value);
          return stop(-1);
        }
        if (std::strcmp(step.value, "keybox") != 0) {
          std::printf("Cannot recognize filetype %s", step.value);
          return stop(-1);
        }
        settings.filetype = Keybox;
        settings.perkeysize = kKeyboxItemSize;
        return true;
      case ArgKind::kOutput:
        settings.output = step.value;
        return true;
      case ArgKind::kOutDir:
        if (std::strlen(step.value) > kMaxOutDirBytes) {
          std::fprintf(stderr, "Error: option %s needs a directory name of at most %zu bytes.\n", step.name,
                       kMaxOutDirBytes);
          return stop(-1);
        }
        settings.outDir = step.value;
        return true;
      case ArgKind::kJobs:
        return setJobs(settings, step.name, step.value) || stop(-1);
      case ArgKind::kReport:
        settings.report = step.value;
        return true;
      case ArgKind::kCheck:
        settings.check = true;
        return true;
      case ArgKind::kStrict:
        settings.strict = true;
        return true;
      case ArgKind::kSync:
        settings.sync = true;
        return true;
      case ArgKind::kNoClobber:
        settings.noClobber = true;
        return true;
      case ArgKind::kEndOfOptions:
        return true;
      case ArgKind::kUnknownOption:
        std::fprintf(stderr, "Error: unknown option %s.\n", escapeControlChars(step.name).c_str());
        return stop(-1);
      case ArgKind::kStdinAgain:
        std::fputs("Error: standard input (-) can be read only once.\n", stderr);
        return stop(-1);
      case ArgKind::kStdin:
      case ArgKind::kDataFile:
        prescanDataFile(run, step.index, step.value, step.kind == ArgKind::kStdin);
        ++settings.datafilenum;
        if (step.kind == ArgKind::kDataFile) dataFiles.push_back(step.value);
        return true;
    }
    return true;
  });
  if (result != 0) return result;
  // The report replaces its file when the run ends: never one the run reads.
  if (!settings.report.empty() && settings.report != kReportToStdout && namesADataFile(settings.report, dataFiles)) {
    std::fprintf(stderr, "Error: the report %s is one of the data files.\n",
                 escapeControlChars(settings.report).c_str());
    return -1;
  }
  diag(settings.quiet, " Data File Type : %s \n", typename_[settings.filetype]);
  diag(settings.quiet, " Output File : %s \n", settings.output.c_str());
  diag(settings.quiet, " Data File Num : %d \n", settings.datafilenum);
  diag(settings.quiet, " Total Key Num : %d \n", totalkeynum);
  return 0;
}

void printUsage() {
  static const char* const kLines[] = {
      ("version : " QX_VERSION),  // parenthesised: one joined literal, not a missing comma
      "qxpacker datafile1 [...datafileN] [flags]",
      "",
      "Flags:",
      "--help, -h",
      "Show usages.",
      "--type, -t (binary|text|keybox)",
      "Parse the keyfile with special type. The default is keybox.",
      "--output, -o <result_file>",
      "The default is result.kdb",
  };
  const std::string indent(13, ' ');
  std::string text;
  for (const char* line : kLines) {
    text += indent;
    if (line[0] != '\0') {
      text += line;
      text += ' ';
    }
    text += '\n';
  }
  text += indent;
  std::printf("%s", text.c_str());
}

int32_t randomData(int32_t count, uint8_t* out, const char* device) {
  if (count < 0 || out == nullptr) return -1;
  std::FILE* random = std::fopen(device, "re");
  if (random == nullptr) return -1;
  // Unbuffered: take only the bytes asked for from the device.
  std::setvbuf(random, nullptr, _IONBF, 0);
  const size_t got = std::fread(out, 1, static_cast<size_t>(count), random);
  std::fclose(random);
  return got == static_cast<size_t>(count) ? 0 : -1;
}

namespace {

// 72 bytes of fixed fields, one bitmap bit per key slot, a 4-byte CRC.
constexpr int32_t headerSizeFor(int32_t keys) { return keys / 8 + (keys % 8 != 0 ? 1 : 0) + 76; }
static_assert(static_cast<uint32_t>(headerSizeFor(totalkeynum)) == kKdbHeaderSize);

}  // namespace

int32_t qxsGetHeaderSize() { return headerSizeFor(totalkeynum); }

namespace {

/// Reads every data file of the command line, in its order, into pipeline.
void readDataFiles(PackerRun& run, Pipeline& pipeline, int argc, char** argv) {
  uint32_t number = 0;  // of the data file in the run
  // parseCmdArgs has stopped the run before any step it refuses; options
  // were read there.
  walkArgs(argc, argv, [&](const WalkStep& step) {
    if (step.kind == ArgKind::kDataFile || step.kind == ArgKind::kStdin)
      packDataFile(run, pipeline, number++, step.index, step.value);
    return true;
  });
}

/// Packs every data file of the command line, in its order.
void packDataFiles(PackerRun& run, int argc, char** argv, const KeyFileSettings& keyFiles) {
  Pipeline pipeline(run, keyFiles, run.settings.jobs);
  try {
    readDataFiles(run, pipeline, argc, argv);
  } catch (const std::bad_alloc&) {
    // The reader, or the committer behind it, ran out of memory: what is in
    // flight is committed or dropped, and the run ends.
    run.outOfMemory = true;
  }
  pipeline.finish();
  if (pipeline.outOfMemory()) run.outOfMemory = true;
}

}  // namespace

int32_t qxsWriteData(PackerRun& run, int argc, char** argv, int32_t headerSize) {
  KeyFileSettings keyFiles;
  keyFiles.runKey = run.aeskey;
  keyFiles.headerSize = headerSize;
  keyFiles.capacity = static_cast<uint32_t>(flashkeynum);
  keyFiles.dryRun = run.settings.check;
  keyFiles.sync = run.settings.sync;
  keyFiles.strict = run.settings.strict;
  keyFiles.outDir = run.settings.outDir;
  keyFiles.noClobber = run.settings.noClobber;
  // Held while the run writes, so that no other run's start removes this
  // run's temporary files; and this run's start removes those of a run
  // that was killed. A dry run changes nothing in out.
  OutDirLock outDir;
  if (!keyFiles.dryRun) {
    if (const size_t removed = outDir.cleanAndHold(keyFiles.outDir); removed > 0) {
      std::fputs(removedTempFilesLine(removed, keyFiles.outDir).c_str(), stderr);
    }
    keyFiles.outDirLock = &outDir;
  } else if (const size_t stale = staleTempFiles(keyFiles.outDir); stale > 0) {
    std::fputs(removedTempFilesLine(stale, keyFiles.outDir, true).c_str(), stderr);
  }
  // A termination signal removes the temporary files in flight.
  std::unique_ptr<TempFileRegistry> ownTempFiles;
  keyFiles.tempFiles = run.tempFiles;
  if (keyFiles.tempFiles == nullptr) {
    ownTempFiles = std::make_unique<TempFileRegistry>(Pipeline::capacityFor(run.settings.jobs));
    keyFiles.tempFiles = ownTempFiles.get();
    installTerminationHandlers(keyFiles.tempFiles);
  }
  AnonymousTempFiles anonymousTemps;  // where the file system allows: nothing to remove at all
  keyFiles.anonymousTemps = &anonymousTemps;
  try {
    packDataFiles(run, argc, argv, keyFiles);
  } catch (const std::bad_alloc&) {
    run.outOfMemory = true;  // not even the pipeline could be made
  }
  if (ownTempFiles) removeTerminationHandlers();
  return 0;
}

void printRunSummary(const RunTally& tally, bool dryRun) {
  std::fprintf(stderr, "qxpacker: %u key files %s, %u keyboxes skipped, %u data files with errors\n",
               tally.keyFilesWritten, dryRun ? "would be written" : "written", tally.keyboxesSkipped,
               tally.dataFilesWithErrors);
}

namespace {

/// Flushes standard output and says whether everything printed reached it; a
/// problem reported there (a key file not written) must not vanish unseen.
bool stdoutWritten() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "qxpacker: cannot write standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
  return false;
}

}  // namespace

int runPacker(int argc, char** argv) {
  // The record size goes out before the walk that would meet these flags.
  const EarlyFlags early = readEarlyFlags(argc, argv);
  if (early.version) {
    std::fputs(kVersionText, stdout);
    return stdoutWritten() ? 0 : 1;
  }
  PackerRun run;
  run.settings.quiet = early.quiet || early.reportToStdout;
  run.settings.jobs = defaultJobCount();
  // --report -: the report has standard output to itself. The report keeps
  // the descriptor, and the problem lines that would go there go to
  // standard error instead (the diagnostics are left out: the run is quiet).
  int reportOut = -1;
  int reportOutErr = 0;
  if (early.reportToStdout) {
    reportOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    reportOutErr = errno;
    if (reportOut >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      reportOutErr = errno;
      close(reportOut);
      reportOut = -1;
    }
  }
  diag(run.settings.quiet, "%d", static_cast<int>(sizeof(KeyboxRecord)));
  int32_t parsed = 0;
  try {
    parsed = parseCmdArgs(run, argc, argv);
  } catch (const std::bad_alloc&) {
    // The pre-scan could not read the data files: nothing is packed.
    std::fputs("qxpacker: out of memory\n", stderr);
    printRunSummary(run.tally, run.settings.check);
    return 1;
  }
  if (parsed > 0) {
    // The usage text or the version line is what was asked for: on
    // standard output, whatever --report said before.
    if (reportOut >= 0) {
      dup2(reportOut, STDOUT_FILENO);
      close(reportOut);
    }
    if (parsed == kShowVersion) {
      std::fputs(kVersionText, stdout);
    } else {
      printUsage();
    }
    return stdoutWritten() ? 0 : 1;
  }
  if (parsed < 0) {
    if (reportOut >= 0) close(reportOut);
    return 255;
  }
  if (randomData(sizeof run.aeskey, run.aeskey) != 0) {
    OPENSSL_cleanse(run.aeskey, sizeof run.aeskey);
    if (reportOut >= 0) close(reportOut);
    std::fputs("Error: Unable to read /dev/urandom.\n", stderr);
    return -1;
  }
  // From here on a termination signal removes every temporary file of the
  // run, the report's included, until the report is in place.
  TempFileRegistry tempFiles(Pipeline::capacityFor(run.settings.jobs) + 1);
  run.tempFiles = &tempFiles;
  installTerminationHandlers(&tempFiles);
  RunReport report;
  try {
    if (!run.settings.report.empty()) {
      std::string error;
      bool opened;
      if (run.settings.report == kReportToStdout) {
        opened = report.openDescriptor(reportOut, reportOutErr, run.settings.report, &error);
        reportOut = -1;  // the report's now
      } else {
        opened = report.open(run.settings.report, &tempFiles, &error);
      }
      if (opened) {
        run.report = &report;
      } else {
        std::fprintf(stderr, "qxpacker: %s\n", error.c_str());
        run.reportLost = true;
      }
    }
    const int32_t headerSize = qxsGetHeaderSize();
    qxsWriteData(run, argc, argv, headerSize);
  } catch (const std::bad_alloc&) {
    run.outOfMemory = true;
  }
  if (run.outOfMemory) std::fputs("qxpacker: out of memory\n", stderr);
  // The run key has done its work; it does not stay in memory.
  OPENSSL_cleanse(run.aeskey, sizeof run.aeskey);
  // Standard output is block-buffered; let its last lines come before the
  // summary when both streams go to one terminal.
  const bool outputLost = !stdoutWritten();
  const RunTally& tally = run.tally;
  const bool clean = tally.dataFilesWithErrors == 0 && tally.keyboxesSkipped == 0 && !outputLost &&
                     !run.reportLost && !run.syncFailed && !run.outOfMemory;
  int status = clean ? 0 : 1;
  // The report's closing line carries the status; a report that then cannot
  // be put in place changes it, and is gone.
  if (run.report != nullptr && report.isOpen()) {
    std::string error;
    bool finished = false;
    try {
      finished = report.finish(
          ReportTotals{tally.keyFilesWritten, tally.keyboxesSkipped, tally.dataFilesWithErrors, status},
          run.settings.sync, &error);
    } catch (const std::bad_alloc&) {
      report.abandon();  // its temporary goes; the old report, if any, stays
      error = kOutOfMemory;
    }
    if (!finished) {
      std::fprintf(stderr, "qxpacker: %s\n", error.c_str());
      status = 1;
    }
  }
  run.report = nullptr;
  removeTerminationHandlers();
  run.tempFiles = nullptr;
  printRunSummary(tally, run.settings.check);
  return status;
}

}  // namespace qx
