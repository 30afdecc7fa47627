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

/// What one command-line argument is. Both walks classify with this one
/// function, so they always agree on which arguments are data files.
/// --version, --quiet, --check and --sync take no value; -j, --jobs and
/// --report take the next argument, -jN, --jobs=N and --report=FILE carry
/// theirs.
enum class ArgKind {
  kHelp,
  kVersion,
  kQuiet,
  kType,
  kOutput,
  kJobs,
  kJobsInline,
  kReport,
  kReportInline,
  kCheck,
  kSync,
  kEndOfOptions,
  kUnknownOption,
  kDataFile
};

constexpr char kJobsEquals[] = "--jobs=";
constexpr char kReportEquals[] = "--report=";

ArgKind classifyArg(const char* arg) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return ArgKind::kHelp;
  if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) return ArgKind::kVersion;
  if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) return ArgKind::kQuiet;
  if (std::strcmp(arg, "--type") == 0 || std::strcmp(arg, "-t") == 0) return ArgKind::kType;
  if (std::strcmp(arg, "--output") == 0 || std::strcmp(arg, "-o") == 0) return ArgKind::kOutput;
  if (std::strcmp(arg, "--jobs") == 0 || std::strcmp(arg, "-j") == 0) return ArgKind::kJobs;
  if (std::strncmp(arg, kJobsEquals, sizeof kJobsEquals - 1) == 0 || std::strncmp(arg, "-j", 2) == 0)
    return ArgKind::kJobsInline;
  if (std::strcmp(arg, "--report") == 0) return ArgKind::kReport;
  if (std::strncmp(arg, kReportEquals, sizeof kReportEquals - 1) == 0) return ArgKind::kReportInline;
  if (std::strcmp(arg, "--check") == 0) return ArgKind::kCheck;
  if (std::strcmp(arg, "--sync") == 0) return ArgKind::kSync;
  if (std::strcmp(arg, "--") == 0) return ArgKind::kEndOfOptions;
  if (arg[0] == '-') return ArgKind::kUnknownOption;
  return ArgKind::kDataFile;
}

/// The value of -jN or --jobs=N, and the option's name as messages show it.
const char* inlineJobsValue(const char* arg) {
  return std::strncmp(arg, kJobsEquals, sizeof kJobsEquals - 1) == 0 ? arg + sizeof kJobsEquals - 1 : arg + 2;
}
const char* inlineJobsName(const char* arg) { return arg[1] == '-' ? "--jobs" : "-j"; }
const char* inlineReportValue(const char* arg) { return arg + sizeof kReportEquals - 1; }

/// Pre-scans one data file of the first walk; an unreadable one is reported
/// and remembered, so that the parse walk does not report it a second time.
void prescanDataFile(PackerRun& run, int index, const char* path) {
  std::string error;
  std::FILE* file = openDataFile(path, &error);
  if (file == nullptr) {
    std::fprintf(stderr, "Error: cannot read data file %s: %s\n", escapeControlChars(path).c_str(), error.c_str());
    ++run.tally.dataFilesWithErrors;
    run.prescanFailures[static_cast<size_t>(index)] = error;
    return;
  }
  Printout messages;
  parseKeyboxNum(run.reader, file, &messages);
  std::fclose(file);
  ProgressLine noProgress;  // none while the command line is read
  print(messages, run.settings.quiet, &noProgress);
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

/// Reads one data file in full into the pipeline.
void packDataFile(PackerRun& run, Pipeline& pipeline, uint32_t number, int index, const char* path) {
  if (static_cast<size_t>(index) < run.prescanFailures.size() && !run.prescanFailures[static_cast<size_t>(index)].empty()) {
    // Said and counted already; the report has it in its place.
    pipeline.fileUnreadable(number, path, run.prescanFailures[static_cast<size_t>(index)], true);
    return;
  }
  std::string error;
  std::FILE* file = openDataFile(path, &error);
  if (file == nullptr) {
    pipeline.fileUnreadable(number, path, error, false);
    return;
  }
  // Closed however the read ends: it may stop with the run out of memory.
  const std::unique_ptr<std::FILE, CloseFile> owned(file);
  pipeline.fileStart(number, path);
  KeyboxReadResult result;
  parseKeyboxData(run.reader, file, number, pipeline, &result);
  pipeline.fileEnd(result);
}

bool isWholeNumberText(const char* text) {
  if (*text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

}  // namespace

int parseJobCount(const char* text) {
  if (!isWholeNumberText(text)) return -1;
  int value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    value = value * 10 + (*c - '0');
    if (value > kMaxJobs) return -1;
  }
  return value >= 1 ? value : -1;
}

int defaultJobCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp(count, 1, kDefaultJobsCap);
}

std::FILE* openDataFile(const char* path, std::string* error) {
  const int fd = openRegularFile(path, error);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    *error = std::strerror(errno);
    close(fd);
  }
  return file;
}

EarlyFlags readEarlyFlags(int argc, char** argv) {
  EarlyFlags flags;
  for (int i = 1; i < argc; ++i) {
    switch (classifyArg(argv[i])) {
      case ArgKind::kVersion:
        flags.version = true;
        return flags;
      case ArgKind::kQuiet:
        flags.quiet = true;
        continue;
      case ArgKind::kType:
        if (i + 1 >= argc || std::strcmp(argv[i + 1], "keybox") != 0) return flags;
        ++i;
        continue;
      case ArgKind::kOutput:
        if (i + 1 >= argc) return flags;
        ++i;
        continue;
      case ArgKind::kJobs:
        if (i + 1 >= argc || parseJobCount(argv[i + 1]) < 0) return flags;
        ++i;
        continue;
      case ArgKind::kJobsInline:
        if (parseJobCount(inlineJobsValue(argv[i])) < 0) return flags;
        continue;
      case ArgKind::kReport:
        if (i + 1 >= argc || argv[i + 1][0] == '\0') return flags;
        ++i;
        continue;
      case ArgKind::kReportInline:
        if (inlineReportValue(argv[i])[0] == '\0') return flags;
        continue;
      case ArgKind::kCheck:
      case ArgKind::kSync:
      case ArgKind::kDataFile:
        continue;
      case ArgKind::kHelp:
      case ArgKind::kEndOfOptions:
      case ArgKind::kUnknownOption:
        return flags;
    }
  }
  return flags;
}

namespace {

/// Takes the value of -j or --jobs (named `option`), or says why not.
bool setJobs(RunSettings& settings, const char* option, const char* value) {
  const int jobs = parseJobCount(value);
  if (jobs < 0) {
    std::fprintf(stderr, "Error: option %s needs a whole number from 1 to %d.\n", option, kMaxJobs);
    return false;
  }
  settings.jobs = jobs;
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
  std::vector<const char*> dataFiles;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const ArgKind kind = optionsEnded ? ArgKind::kDataFile : classifyArg(arg);
    switch (kind) {
      case ArgKind::kHelp:
        return 1;
      case ArgKind::kVersion:
        return kShowVersion;
      case ArgKind::kQuiet:
        settings.quiet = true;
        continue;
      case ArgKind::kType:
      case ArgKind::kOutput:
      case ArgKind::kJobs:
      case ArgKind::kReport:
        // A report needs a name: an empty one is no value either.
        if (i + 1 >= argc || (kind == ArgKind::kReport && argv[i + 1][0] == '\0')) {
          std::fprintf(stderr, "Error: option %s needs a value.\n", arg);
          return -1;
        }
        break;
      case ArgKind::kJobsInline:
        if (!setJobs(settings, inlineJobsName(arg), inlineJobsValue(arg))) return -1;
        continue;
      case ArgKind::kReportInline:
        if (inlineReportValue(arg)[0] == '\0') {
          std::fputs("Error: option --report needs a value.\n", stderr);
          return -1;
        }
        settings.report = inlineReportValue(arg);
        continue;
      case ArgKind::kCheck:
        settings.check = true;
        continue;
      case ArgKind::kSync:
        settings.sync = true;
        continue;
      case ArgKind::kEndOfOptions:
        optionsEnded = true;
        continue;
      case ArgKind::kUnknownOption:
        std::fprintf(stderr, "Error: unknown option %s.\n", arg);
        return -1;
      case ArgKind::kDataFile:
        prescanDataFile(run, i, arg);
        ++settings.datafilenum;
        dataFiles.push_back(arg);
        continue;
    }
    const char* value = argv[++i];
    if (kind == ArgKind::kJobs) {
      if (!setJobs(settings, arg, value)) return -1;
    } else if (kind == ArgKind::kReport) {
      settings.report = value;
    } else if (kind == ArgKind::kOutput) {
      settings.output = value;
    } else if (std::strcmp(value, "binary") == 0 || std::strcmp(value, "text") == 0) {
      std::printf("Unsupport filetype %s now.", value);
      return -1;
    } else if (std::strcmp(value, "keybox") == 0) {
      settings.filetype = Keybox;
      settings.perkeysize = kKeyboxItemSize;
    } else {
      std::printf("Cannot recognize filetype %s", value);
      return -1;
    }
  }
  // The report replaces its file when the run ends: never one the run reads.
  if (!settings.report.empty() && namesADataFile(settings.report, dataFiles)) {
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
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    if (!optionsEnded) {
      switch (classifyArg(argv[i])) {
        case ArgKind::kEndOfOptions:
          optionsEnded = true;
          continue;
        case ArgKind::kType:
        case ArgKind::kOutput:
        case ArgKind::kJobs:
        case ArgKind::kReport:
          ++i;  // its value
          continue;
        case ArgKind::kQuiet:
        case ArgKind::kJobsInline:
        case ArgKind::kReportInline:
        case ArgKind::kCheck:
        case ArgKind::kSync:
          continue;  // no value of its own
        case ArgKind::kHelp:
        case ArgKind::kVersion:
        case ArgKind::kUnknownOption:
          continue;  // parseCmdArgs has stopped the run before these
        case ArgKind::kDataFile:
          break;
      }
    }
    packDataFile(run, pipeline, number++, i, argv[i]);
  }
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
  // Held while the run writes, so that no other run's start removes this
  // run's temporary files; and this run's start removes those of a run
  // that was killed. A dry run changes nothing in out.
  OutDirLock outDir;
  if (!keyFiles.dryRun) {
    if (const size_t removed = outDir.cleanAndHold(keyFiles.outDir); removed > 0) {
      std::fputs(removedTempFilesLine(removed, keyFiles.outDir).c_str(), stderr);
    }
    keyFiles.outDirLock = &outDir;
  }
  // A termination signal removes the temporary files in flight.
  TempFileRegistry tempFiles(Pipeline::capacityFor(run.settings.jobs));
  keyFiles.tempFiles = &tempFiles;
  AnonymousTempFiles anonymousTemps;  // where the file system allows: nothing to remove at all
  keyFiles.anonymousTemps = &anonymousTemps;
  installTerminationHandlers(&tempFiles);
  try {
    packDataFiles(run, argc, argv, keyFiles);
  } catch (const std::bad_alloc&) {
    run.outOfMemory = true;  // not even the pipeline could be made
  }
  removeTerminationHandlers();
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
  run.settings.quiet = early.quiet;
  run.settings.jobs = defaultJobCount();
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
    if (parsed == kShowVersion) {
      std::fputs(kVersionText, stdout);
    } else {
      printUsage();
    }
    return stdoutWritten() ? 0 : 1;
  }
  if (parsed < 0) return 255;
  if (randomData(sizeof run.aeskey, run.aeskey) != 0) {
    OPENSSL_cleanse(run.aeskey, sizeof run.aeskey);
    std::fputs("Error: Unable to read /dev/urandom.\n", stderr);
    return -1;
  }
  RunReport report;
  try {
    if (!run.settings.report.empty()) {
      std::string error;
      if (report.open(run.settings.report, &error)) {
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
  printRunSummary(tally, run.settings.check);
  return status;
}

}  // namespace qx
