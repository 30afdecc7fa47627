#include "cli/committer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "cli/data_file_messages.h"
#include "cli/output.h"
#include "keyfile/durable.h"
#include "support/escape.h"

namespace qx {

namespace {

constexpr int32_t kNotPlaced = -2;  // placeKeyFile has not been tried yet

}  // namespace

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
  // --strict: a key file that would replace an earlier one of the run is
  // refused before it is placed.
  const bool strictlyRefused =
      settings_.strict && conversion.refusal.empty() && job.keyFile.complete && writtenIds_.contains(id);
  std::string_view refusal =
      strictlyRefused ? std::string_view(kReplacesEarlierKeyFile) : std::string_view(conversion.refusal);
  // --no-clobber: a key file from before the run is never replaced. The
  // placing itself refuses an existing name, so nothing can slip in between
  // a test and the link; a dry run tests the name. A repeat within the run
  // replaces as ever.
  int32_t placed = kNotPlaced;
  std::string clobbered;  // the refusal, which refusal views
  if (settings_.noClobber && refusal.empty() && job.keyFile.complete && !writtenIds_.contains(id)) {
    struct stat st;
    placed = settings_.dryRun ? (fstatat(AT_FDCWD, job.keyFile.path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0)
                              : placeKeyFile(&job.temp, job.keyFile.path, &placing, false);
    if (placed == 1) {
      clobbered = "key file " + escapeControlChars(job.keyFile.path) + " exists";
      refusal = clobbered;
    }
  }
  if (!refusal.empty()) {
    if (strictlyRefused) discardKeyFile(&job.temp);  // written, never to be placed
    print(conversion.printout, quiet, &progress_);
    progress_.clear();
    std::fprintf(stderr, "Error: keybox \"%s\" skipped: %.*s\n", escapeControlChars(id).c_str(),
                 static_cast<int>(refusal.size()), refusal.data());
    outcome.status = KeyboxStatus::kSkipped;
    outcome.reason = refusal;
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
    } else if (!settings_.dryRun &&
               (placed == kNotPlaced ? placeKeyFile(&job.temp, job.keyFile.path, &placing) : placed) != 0) {
      print(placing, quiet, &progress_);
      placingFailure = placing.textOf(Stream::kStdout);
      outcome.status = KeyboxStatus::kFailed;
      outcome.reason = placingFailure;
    } else {
      outcome.status = KeyboxStatus::kWritten;
      outcome.recordSha256 = job.keyFile.recordSha256;
      if (writtenIds_.replaced(id)) {
        progress_.clear();
        std::fputs(replacedKeyFileWarning(id).c_str(), stderr);
      }
      if (!settings_.dryRun) renamed();
    }
  }
  if (outcome.status == KeyboxStatus::kWritten) {
    ++run_.tally.keyFilesWritten;
  } else {
    ++run_.tally.keyboxesSkipped;
  }
  tell(outcome);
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

void Committer::tell(const KeyboxOutcome& outcome) {
  if (run_.onOutcome) run_.onOutcome(outcome);
  std::string error;
  if (run_.report != nullptr && !run_.report->addKeybox(outcome, &error)) reportLost(error);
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
    std::fprintf(stderr, "qxpacker: cannot sync directory %s: %s\n", escapeControlChars(settings_.outDir).c_str(),
                 std::strerror(err));
    run_.syncFailed = true;
  }
}

void Committer::finish() {
  if (settings_.sync && unsyncedRenames_ > 0) syncRenames();
}

}  // namespace qx
