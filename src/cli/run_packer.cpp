// The process entry of the packer: the run in order, the report on standard
// output, the run key's lifetime and the exit status.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <string>

#include "cli/driver.h"
#include "cli/interrupt.h"
#include "cli/pipeline.h"
#include "keybox/record.h"
#include "keyfile/temp_file.h"
#include "support/hex_text.h"
#include "support/job_count.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

/// The run key's identity for the report: the first 8 bytes of its SHA-256,
/// which anyone holding a key file can compute from its header and no one
/// can turn back into the key.
std::string runKeyId(const uint8_t* key, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key, size, digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) return "";
  const std::string id = hexText(digest, 8);
  OPENSSL_cleanse(digest, sizeof digest);
  return id;
}

/// What the report's closing object says of the run, started at `started`.
RunFacts runFacts(const PackerRun& run, std::time_t started) {
  const RunSettings& settings = run.settings;
  RunFacts facts;
  facts.check = settings.check;
  facts.version = QX_VERSION;
  facts.started = rfc3339Utc(static_cast<int64_t>(started));
  facts.outDir = settings.outDir;
  facts.strict = settings.strict;
  facts.noClobber = settings.noClobber;
  facts.skipExisting = settings.skipExisting;
  facts.sync = settings.sync;
  facts.trust = settings.trust;
  facts.trustSha256 = settings.trustSha256;
  facts.runKeyId = runKeyId(run.aeskey, sizeof run.aeskey);
  return facts;
}

}  // namespace

int runPacker(int argc, char** argv) { return runPacker(argc, argv, realFileSystem()); }

int runPacker(int argc, char** argv, FileSystem& fs) {
  PackerRun run;
  run.fileSystem = &fs;
  Reporter& out = run.reporter;
  run.commandLine = readCommandLine(argc, argv);
  // The record size goes out before the steps that would meet these flags.
  const EarlyFlags early = readEarlyFlags(run.commandLine);
  if (early.version) {
    out.out(kVersionText);
    return out.flushOut() ? 0 : 1;
  }
  run.settings.quiet = early.quiet || early.reportToStdout;
  run.settings.jobs = defaultPackerJobCount();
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
  const std::time_t started = std::time(nullptr);
  out.diag(run.settings.quiet, "%d", static_cast<int>(sizeof(KeyboxRecord)));
  int32_t parsed = 0;
  try {
    parsed = parseCmdArgs(run, argc, argv);
  } catch (const std::bad_alloc&) {
    // The pre-scan could not read the data files: nothing is packed.
    out.error("qxpacker: out of memory\n");
    printRunSummary(out, run.tally, run.settings.check);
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
      out.out(kVersionText);
    } else {
      printUsage(out);
    }
    return out.flushOut() ? 0 : 1;
  }
  if (parsed < 0) {
    if (reportOut >= 0) close(reportOut);
    return 255;
  }
  if (randomData(sizeof run.aeskey, run.aeskey) != 0) {
    OPENSSL_cleanse(run.aeskey, sizeof run.aeskey);
    if (reportOut >= 0) close(reportOut);
    out.error("Error: Unable to read /dev/urandom.\n");
    return -1;
  }
  // From here on a termination signal removes every temporary file of the
  // run, the report's included, until the report is in place.
  TempFileRegistry tempFiles(Pipeline::capacityFor(run.settings.jobs) + 1, fs);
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
        opened = report.open(run.settings.report, &tempFiles, &error, true, fs);
      }
      if (opened) {
        report.setFacts(runFacts(run, started));
        run.report = &report;
        // A termination signal from here on puts the report in place with
        // what was committed so far.
        setInterruptedReport(&report, run.settings.sync);
      } else {
        out.errorf("qxpacker: %s\n", error.c_str());
        run.reportLost = true;
      }
    }
    const int32_t headerSize = qxsGetHeaderSize();
    qxsWriteData(run, argc, argv, headerSize);
  } catch (const std::bad_alloc&) {
    run.outOfMemory = true;
  }
  if (run.outOfMemory) out.error("qxpacker: out of memory\n");
  // The run key has done its work; it does not stay in memory.
  OPENSSL_cleanse(run.aeskey, sizeof run.aeskey);
  // Standard output is block-buffered; let its last lines come before the
  // summary when both streams go to one terminal.
  const bool outputLost = !out.flushOut();
  const RunTally& tally = run.tally;
  const bool clean = tally.dataFilesWithErrors == 0 && tally.keyboxesSkipped == 0 && !outputLost &&
                     !run.reportLost && !run.syncFailed && !run.outOfMemory && !run.outDirRefused;
  int status = clean ? 0 : 1;
  // The report's closing line carries the status; a report that then cannot
  // be put in place changes it, and is gone.
  if (run.report != nullptr && report.isOpen()) {
    std::string error;
    bool finished = false;
    try {
      finished = report.finish(status, run.settings.sync, &error);
    } catch (const std::bad_alloc&) {
      report.abandon();  // its temporary goes; the old report, if any, stays
      error = kOutOfMemory;
    }
    if (!finished) {
      out.errorf("qxpacker: %s\n", error.c_str());
      status = 1;
    }
  }
  run.report = nullptr;
  removeTerminationHandlers();
  run.tempFiles = nullptr;
  printRunSummary(out, tally, run.settings.check);
  return status;
}

}  // namespace qx
