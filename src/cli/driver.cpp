// The operations of a run: the command line taken into the settings, the
// usage text, the run key, the header size and the loop over the data files.
#include "cli/driver.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "cli/data_files.h"
#include "cli/interrupt.h"
#include "cli/pipeline.h"
#include "keyfile/check_file_system.h"
#include "keyfile/header.h"
#include "keyfile/out_dir.h"
#include "keyfile/temp_file.h"
#include "support/escape.h"

namespace qx {

namespace {

constexpr int32_t kKeyboxItemSize = CA_RECORD_SIZE;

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

/// run.commandLine, read from these arguments unless it was already.
const CommandLine& commandLineOf(PackerRun& run, int argc, char** argv) {
  if (!run.commandLine.readFrom(argc, argv)) run.commandLine = readCommandLine(argc, argv);
  return run.commandLine;
}

/// Takes one step the command line judged acceptable into settings.
void take(RunSettings& settings, const ArgStep& step) {
  switch (step.kind) {
    case ArgKind::kQuiet:
      settings.quiet = true;
      return;
    case ArgKind::kType:
      settings.filetype = Keybox;
      settings.perkeysize = kKeyboxItemSize;
      return;
    case ArgKind::kOutput:
      settings.output = step.value;
      return;
    case ArgKind::kOutDir:
      settings.outDir = step.value;
      return;
    case ArgKind::kJobs:
      settings.jobs = step.jobs;
      return;
    case ArgKind::kReport:
      settings.report = step.value;
      return;
    case ArgKind::kCheck:
      settings.check = true;
      return;
    case ArgKind::kStrict:
      settings.strict = true;
      return;
    case ArgKind::kSync:
      settings.sync = true;
      return;
    case ArgKind::kNoClobber:
      settings.noClobber = true;
      return;
    case ArgKind::kSkipExisting:
      settings.skipExisting = true;
      return;
    case ArgKind::kTrust:
      settings.trust = step.value;
      return;
    case ArgKind::kHelp:
    case ArgKind::kVersion:
    case ArgKind::kUnknownOption:
    case ArgKind::kStdin:
    case ArgKind::kStdinAgain:
    case ArgKind::kDataFile:
      return;
  }
}

}  // namespace

int32_t parseCmdArgs(PackerRun& run, int argc, char** argv) {
  if (argc <= 1) return 1;
  const CommandLine& commandLine = commandLineOf(run, argc, argv);
  RunSettings& settings = run.settings;
  Reporter& out = run.reporter;
  run.prescanFailures.assign(static_cast<size_t>(argc), std::string());
  run.streams.clear();
  run.streams.resize(static_cast<size_t>(argc));
  // One leaves a key file from before the run as it is, the other refuses
  // its keybox: together they are a command-line error, before anything is
  // read (unless a step before stops the run first).
  bool noClobber = false, skipExisting = false;
  for (const ArgStep& step : commandLine.steps) {
    if (step.refused() || step.kind == ArgKind::kHelp || step.kind == ArgKind::kVersion) break;
    noClobber = noClobber || step.kind == ArgKind::kNoClobber;
    skipExisting = skipExisting || step.kind == ArgKind::kSkipExisting;
  }
  if (noClobber && skipExisting) {
    out.error("Error: options --skip-existing and --no-clobber cannot be used together.\n");
    return -1;
  }
  std::vector<const char*> dataFiles;
  // A second name of a stream is refused before anything is read: both
  // pre-scans would take bytes from the one stream. Unless a step before
  // it ends the walk, which then ends it as before.
  std::vector<std::pair<StreamIdentity, const ArgStep*>> streamsSeen;
  for (const ArgStep& step : commandLine.steps) {
    if (step.refused() || step.kind == ArgKind::kHelp || step.kind == ArgKind::kVersion) break;
    if (!step.isDataFile()) continue;
    const StreamIdentity identity = streamIdentityOf(step);
    const std::string repeated = repeatedStreamRefusal(identity, step, streamsSeen);
    if (!repeated.empty()) {
      out.error(repeated);
      return -1;
    }
    streamsSeen.emplace_back(identity, &step);
  }
  for (const ArgStep& step : commandLine.steps) {
    if (step.refused()) {
      if (step.refusalOnStdout) {
        out.out(step.refusal);
      } else {
        out.error(step.refusal);
      }
      return -1;
    }
    if (step.kind == ArgKind::kHelp) return 1;
    if (step.kind == ArgKind::kVersion) return kShowVersion;
    if (step.isDataFile()) {
      prescanDataFile(run, step);
      ++settings.datafilenum;
      if (step.kind == ArgKind::kDataFile) dataFiles.push_back(step.value);
    }
    take(settings, step);
  }
  // The report replaces its file when the run ends: never one the run reads.
  if (!settings.report.empty() && settings.report != kReportToStdout && namesADataFile(settings.report, dataFiles)) {
    out.errorf("Error: the report %s is one of the data files.\n", escapeControlChars(settings.report).c_str());
    return -1;
  }
  // The line's roots, read once, before any keybox is packed.
  std::string trustError;
  if (!settings.trust.empty() && !run.trustRoots.read(settings.trust, &trustError)) {
    out.errorf("Error: cannot use the trusted roots %s: %s.\n", escapeControlChars(settings.trust).c_str(),
               trustError.c_str());
    return -1;
  }
  settings.trustSha256 = settings.trust.empty() ? std::string() : run.trustRoots.sha256();
  run.chain.now = std::time(nullptr);
  // Verifying the signatures costs more than a tenth of a run's rate (see
  // bench/results.md): they are verified where the line asks for a verdict,
  // with --strict or --trust. --check says what the run it stands for
  // would, so it verifies them exactly when that run would.
  run.chain.signatures = settings.strict || !settings.trust.empty();
  run.chain.roots = settings.trust.empty() ? nullptr : &run.trustRoots;
  out.diag(settings.quiet, " Data File Type : %s \n", typename_[settings.filetype]);
  out.diag(settings.quiet, " Output File : %s \n", settings.output.c_str());
  out.diag(settings.quiet, " Data File Num : %d \n", settings.datafilenum);
  out.diag(settings.quiet, " Total Key Num : %d \n", totalkeynum);
  return 0;
}

std::string usageText() {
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
  return text;
}

void printUsage(Reporter& reporter) { reporter.out(usageText()); }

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

/// Packs every data file of the command line, in its order.
void packAll(PackerRun& run, const KeyFileSettings& keyFiles) {
  Pipeline pipeline(run, keyFiles, run.settings.jobs);
  try {
    packDataFiles(run, pipeline);
  } catch (const std::bad_alloc&) {
    // The reader, or the committer behind it, ran out of memory: what is in
    // flight is committed or dropped, and the run ends.
    run.outOfMemory = true;
  }
  pipeline.finish();
  if (pipeline.outOfMemory()) run.outOfMemory = true;
}

}  // namespace

int32_t qxsGetHeaderSize() { return headerSizeFor(totalkeynum); }

int32_t qxsWriteData(PackerRun& run, int argc, char** argv, int32_t headerSize) {
  commandLineOf(run, argc, argv);
  KeyFileSettings keyFiles;
  keyFiles.runKey = run.aeskey;
  keyFiles.headerSize = headerSize;
  keyFiles.capacity = static_cast<uint32_t>(flashkeynum);
  keyFiles.sync = run.settings.sync;
  keyFiles.strict = run.settings.strict;
  keyFiles.noClobber = run.settings.noClobber;
  // --check is the same run on a file system that makes nothing and answers
  // what each making would meet: chosen here, once.
  FileSystem& base = run.fileSystem != nullptr ? *run.fileSystem : realFileSystem();
  CheckFileSystem checkOnly(base);
  FileSystem& fs = run.settings.check ? static_cast<FileSystem&>(checkOnly) : base;
  // The directory is opened once, here, and every key file goes into the
  // directory opened, whatever its name comes to mean during the run.
  OutDir outDir(run.settings.outDir, fs);
  keyFiles.dir = &outDir;
  const OutDirStart start = openOutDirAtStart(outDir, run.settings.strict);
  if (!start.refusal.empty()) {
    run.reporter.error(start.refusal);
    run.outDirRefused = true;
    return 0;
  }
  if (!start.warning.empty()) run.reporter.error(start.warning);
  // Held while the run writes, so that no other run's start removes this
  // run's temporary files; and this run's start removes those of a run
  // that was killed. A check run removes and holds nothing: it counts.
  OutDirLock outDirLock(fs);
  if (outDir.fd() >= 0) {
    bool locked = true;
    if (const size_t removed = outDirLock.cleanAndHold(outDir.fd(), &locked); removed > 0) {
      run.reporter.error(run.settings.check ? wouldRemoveTempFilesLine(removed, outDir.name())
                                            : removedTempFilesLine(removed, outDir.name()));
    }
    if (!locked) run.reporter.error(lockedOutDirLine(outDir.name()));
  }
  keyFiles.outDirLock = &outDirLock;
  // A termination signal removes the temporary files in flight.
  std::unique_ptr<TempFileRegistry> ownTempFiles;
  keyFiles.tempFiles = run.tempFiles;
  if (keyFiles.tempFiles == nullptr) {
    ownTempFiles = std::make_unique<TempFileRegistry>(Pipeline::capacityFor(run.settings.jobs), fs);
    keyFiles.tempFiles = ownTempFiles.get();
    installTerminationHandlers(keyFiles.tempFiles);
  }
  AnonymousTempFiles anonymousTemps;  // where the file system allows: nothing to remove at all
  keyFiles.anonymousTemps = &anonymousTemps;
  OutDirFacts outDirFacts;  // so that each key file does not find out again
  keyFiles.outDirFacts = &outDirFacts;
  // Key files placed by the workers, which a termination signal takes back
  // until the committer has counted them; it outlasts the signals' hold on it.
  std::unique_ptr<PlacedAheadFiles> placedAhead;
  try {
    placedAhead = std::make_unique<PlacedAheadFiles>(Pipeline::capacityFor(run.settings.jobs), fs);
    keyFiles.placedAhead = placedAhead.get();
    setPlacedAheadFiles(placedAhead.get());
    packAll(run, keyFiles);
    setPlacedAheadFiles(nullptr);
    keyFiles.placedAhead = nullptr;
  } catch (const std::bad_alloc&) {
    setPlacedAheadFiles(nullptr);
    run.outOfMemory = true;  // not even the pipeline could be made
  }
  if (ownTempFiles) removeTerminationHandlers();
  return 0;
}

void printRunSummary(Reporter& reporter, const RunTally& tally, bool check) {
  // Formatted as it goes out: the summary follows a run out of memory too.
  char replaced[64] = "";
  char present[64] = "";
  if (tally.keyFilesReplaced > 0)
    std::snprintf(replaced, sizeof replaced, ", %u replaced by later keyboxes", tally.keyFilesReplaced);
  if (tally.keyFilesPresent > 0) std::snprintf(present, sizeof present, ", %u already present", tally.keyFilesPresent);
  reporter.errorf("qxpacker: %u key files %s, %u keyboxes skipped, %u data files with errors%s%s\n",
                  tally.keyFilesWritten, check ? "would be written" : "written", tally.keyboxesSkipped,
                  tally.dataFilesWithErrors, replaced, present);
}

}  // namespace qx
