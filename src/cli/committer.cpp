#include "cli/committer.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "cli/data_file_messages.h"
#include "cli/output.h"
#include "cli/run_report.h"
#include "keyfile/durable.h"
#include "support/escape.h"
#include "support/out_of_memory.h"

namespace qx {

void Committer::commit(PackJob* job) {
  switch (job->kind) {
    case PackJob::Kind::kFileStart:
      progress_.start(job->path, run_.settings.quiet);
      return;
    case PackJob::Kind::kKeybox:
      commitKeybox(*job);
      return;
    case PackJob::Kind::kFileEnd:
      commitFileEnd(*job);
      return;
    case PackJob::Kind::kFileUnreadable:
      unreadable(*job);
      return;
    case PackJob::Kind::kNone:
      return;
  }
}

void Committer::commitKeybox(PackJob& job) {
  const bool quiet = run_.settings.quiet;
  const ParsedKeybox& keybox = job.keybox;
  const KeyboxConversion& conversion = job.conversion;
  const std::string& id = keybox.notes.deviceId;
  print(keybox.before, quiet, &progress_);

  KeyboxOutcome outcome;
  outcome.dataFile = keybox.dataFile;
  outcome.dataFilePath = job.path != nullptr ? job.path : "";
  outcome.index = keybox.index;
  outcome.deviceId = keybox.notes.deviceId;
  Printout placing;             // the rename's failure line, if any
  std::string placingFailure;   // its text, which outcome.reason views
  if (!conversion.refusal.empty()) {
    print(conversion.printout, quiet, &progress_);
    progress_.clear();
    std::fprintf(stderr, "Error: keybox \"%s\" skipped: %s\n", escapeControlChars(id).c_str(),
                 conversion.refusal.c_str());
    outcome.status = KeyboxStatus::kSkipped;
    outcome.reason = conversion.refusal;
  } else {
    // The reader's warnings, in document order, then the conversion's.
    for (const std::vector<std::string>* warnings : {&keybox.notes.warnings, &conversion.warnings}) {
      for (const std::string& warning : *warnings) {
        progress_.clear();
        std::fputs(keyboxWarningLine(id, warning).c_str(), stderr);
      }
    }
    print(conversion.printout, quiet, &progress_);
    print(job.keyFile.printout, quiet, &progress_);
    outcome.keyFile = job.keyFile.path;
    if (!job.keyFile.complete) {
      outcome.status = KeyboxStatus::kFailed;
      outcome.reason = job.keyFile.failure;
    } else {
      // All that is said of a key file in place is made before it is put
      // there: once it is, nothing may run out of memory before it is
      // counted, warned of and reported.
      KeyboxOutcome written = outcome;
      written.status = KeyboxStatus::kWritten;
      written.recordSha256 = job.keyFile.recordSha256;
      std::string line;
      if (run_.report != nullptr) line = reportKeyboxLine(written);
      line.reserve(line.size() + 1);  // its line break
      const std::string warning = writtenIds_.has(id) ? replacedKeyFileWarning(id) : std::string();
      writtenIds_.makeRoom();
      if (!settings_.dryRun && placeKeyFile(&job.temp, job.keyFile.path, &placing) != 0) {
        print(placing, quiet, &progress_);
        placingFailure = placing.textOf(Stream::kStdout);
        outcome.status = KeyboxStatus::kFailed;
        outcome.reason = placingFailure;
      } else {
        ++run_.tally.keyFilesWritten;
        if (writtenIds_.replaced(id)) {
          progress_.clear();
          std::fputs(warning.c_str(), stderr);
        }
        if (!settings_.dryRun) renamed();
        tell(written, std::move(line));
        progress_.tick(keybox.index + 1, keybox.declared);
        return;
      }
    }
  }
  ++run_.tally.keyboxesSkipped;
  tell(outcome, {});
  progress_.tick(keybox.index + 1, keybox.declared);
}

void Committer::commitFileEnd(PackJob& job) {
  print(job.keybox.before, run_.settings.quiet, &progress_);
  progress_.finish();
  const KeyboxReadResult& read = job.read;
  // Every line on standard error about the file names it.
  if (read.readErrno != 0) {
    std::fprintf(stderr, "Error: cannot read data file %s: %s\n", escapeControlChars(job.path).c_str(),
                 std::strerror(read.readErrno));
  } else if (!read.xmlError.empty()) {
    std::fputs(xmlErrorLine(job.path, read.xmlError, read.xmlErrorLine).c_str(), stderr);
  } else if (read.declared != read.found) {
    std::fputs(countMismatchLine(job.path, read.declared, read.found).c_str(), stderr);
  } else if (read.found == 0) {
    std::fputs(noKeyboxWarning(job.path).c_str(), stderr);
  }
  if (read.dataFileError) {
    ++run_.tally.dataFilesWithErrors;
    tellFileError(job.path, read.readErrno != 0 ? std::strerror(read.readErrno) : read.failure);
  }
}

void Committer::unreadable(const PackJob& job) {
  if (!job.unreadableSaid) {
    progress_.clear();
    std::fprintf(stderr, "Error: cannot read data file %s: %s\n", escapeControlChars(job.path).c_str(),
                 job.unreadable.c_str());
    ++run_.tally.dataFilesWithErrors;
  }
  tellFileError(job.path, job.unreadable);
}

void Committer::tell(const KeyboxOutcome& outcome, std::string line) {
  if (run_.onOutcome) run_.onOutcome(outcome);
  if (run_.report == nullptr) return;
  std::string error;
  bool added = false;
  try {
    added = line.empty() ? run_.report->addKeybox(outcome, &error) : run_.report->addKeyboxLine(std::move(line), &error);
  } catch (const std::bad_alloc&) {
    // A report without this keybox's line would be a false one: it goes,
    // and the run ends out of memory.
    run_.report->abandon();
    run_.report = nullptr;
    run_.reportLost = true;
    progress_.clear();
    std::fprintf(stderr, "qxpacker: cannot write report %s: %s\n", run_.settings.report.c_str(), kOutOfMemory);
    throw;
  }
  if (!added) reportLost(error);
}

void Committer::tellFileError(const char* path, std::string_view reason) {
  std::string error;
  if (run_.report != nullptr && !run_.report->addDataFileError(path != nullptr ? path : "", reason, &error))
    reportLost(error);
}

void Committer::reportLost(const std::string& error) {
  progress_.clear();
  std::fprintf(stderr, "qxpacker: %s\n", error.c_str());
  run_.report = nullptr;
  run_.reportLost = true;
}

void Committer::renamed() {
  if (!settings_.sync) return;
  if (++unsyncedRenames_ >= kRenamesPerSync) syncRenames();
}

void Committer::syncRenames() {
  unsyncedRenames_ = 0;
  if (run_.syncFailed) return;  // said once; the key files are there all the same
  if (const int err = syncDirectory(settings_.outDir.c_str())) {
    progress_.clear();
    std::fprintf(stderr, "qxpacker: cannot sync directory %s: %s\n", settings_.outDir.c_str(), std::strerror(err));
    run_.syncFailed = true;
  }
}

void Committer::finish() {
  if (settings_.sync && unsyncedRenames_ > 0) syncRenames();
}

}  // namespace qx
