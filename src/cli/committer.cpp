#include "cli/committer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "cli/data_file_messages.h"
#include "cli/error_text.h"
#include "cli/existing_key_file.h"
#include "cli/run_report.h"
#include "keyfile/durable.h"
#include "keyfile/layout.h"
#include "support/descriptors.h"
#include "support/escape.h"
#include "support/hex_text.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

/// The count of a key file that its worker placed ahead, from its tally to
/// its report line: a termination signal that comes meanwhile waits for it,
/// so that the file stays exactly when the report has its line.
class AheadCount {
 public:
  AheadCount(PlacedAheadFiles* files, size_t slot) : files_(files), slot_(slot) {
    if (files_ != nullptr) files_->beginCount(slot_);
  }
  ~AheadCount() {
    if (files_ != nullptr) files_->endCount(slot_);
  }
  AheadCount(const AheadCount&) = delete;
  AheadCount& operator=(const AheadCount&) = delete;

 private:
  PlacedAheadFiles* files_;
  size_t slot_;
};

}  // namespace

void Committer::commit(PackJob* job) {
  switch (job->kind) {
    case PackJob::Kind::kFileStart:
      run_.reporter.startFile(job->path, run_.settings.quiet);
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
  Reporter& out = run_.reporter;
  const ParsedKeybox& keybox = job.keybox;
  const KeyboxConversion& conversion = job.conversion;
  const std::string& id = keybox.notes.deviceId;
  out.print(keybox.before, quiet);

  KeyboxOutcome outcome;
  outcome.dataFile = keybox.dataFile;
  outcome.dataFilePath = job.path != nullptr ? job.path : "";
  outcome.index = keybox.index;
  outcome.deviceId = keybox.notes.deviceId;
  // --skip-existing: a key file there from before the run is left as it is;
  // a repeat within the run replaces as ever.
  const bool repeat = writtenIds_.contains(id);
  // Placed by its worker already, the run's first of its identifier, on a
  // name that was free: nothing from before the run is there.
  const bool ahead = job.placedAhead;
  if (run_.settings.skipExisting && !repeat && !ahead && commitPresent(job, &outcome)) return;
  Printout placing;             // the rename's failure line, if any
  std::string placingFailure;   // its text, which outcome.line views
  std::string failureReason;    // "cannot write <path>: <reason>", which outcome.reason views
  // --strict: a key file that would replace an earlier one of the run is
  // refused, never placed; it is still converted and written as any other,
  // so that what the run prints does not depend on the number of jobs.
  const bool strictRepeat = settings_.strict && repeat;
  // --no-clobber: a key file from before the run is never replaced. The
  // placing itself refuses an existing name, so nothing can slip in between
  // a test and the link; a check's placing tests the name. A repeat within
  // the run replaces as ever.
  bool exists = false;
  // Made before the key file is placed: once it is, nothing may run out of
  // memory before it is counted.
  const std::string replacedWarning = repeat ? replacedKeyFileWarning(id) : std::string();
  writtenIds_.makeRoom();
  int placeError = 0;
  const bool placed =
      ahead || place(job, !strictRepeat, !(settings_.noClobber && !repeat), &placing, &exists, &placeError);
  const bool strictlyRefused = strictRepeat && conversion.refusal.empty() && job.keyFile.complete;
  std::string_view refusal =
      strictlyRefused ? std::string_view(kReplacesEarlierKeyFile) : std::string_view(conversion.refusal);
  std::string clobbered;  // the refusal, which refusal views
  if (refusal.empty() && exists) {
    clobbered = "key file " + escapeControlChars(job.keyFile.path) + " exists";
    refusal = clobbered;
  }
  if (!refusal.empty()) {
    if (strictlyRefused) discardKeyFile(&job.temp);  // written, never to be placed
    out.print(conversion.printout, quiet);
    out.errorf("Error: keybox \"%s\" skipped: %.*s\n", escapeControlChars(id).c_str(), static_cast<int>(refusal.size()),
               refusal.data());
    outcome.status = KeyboxStatus::kSkipped;
    outcome.reason = refusal;
  } else {
    // The reader's warnings, in document order, then the conversion's; the
    // report carries the same.
    for (const std::vector<std::string>* warnings : {&keybox.notes.warnings, &conversion.warnings}) {
      for (const std::string& warning : *warnings) out.error(keyboxWarningLine(id, warning));
    }
    outcome.readerWarnings = &keybox.notes.warnings;
    outcome.conversionWarnings = &conversion.warnings;
    out.print(conversion.printout, quiet);
    out.print(job.keyFile.printout, quiet);
    outcome.keyFile = job.keyFile.path;
    if (!job.keyFile.complete) {
      outcome.status = KeyboxStatus::kFailed;
      outcome.line = job.keyFile.failure;
      failureReason = notWritten(id, job.keyFile.path, job.keyFile.error, job.keyFile.failure);
      outcome.reason = failureReason;
    } else if (!placed) {
      out.print(placing, quiet);
      placingFailure = placing.textOf(Stream::kStdout);
      outcome.status = KeyboxStatus::kFailed;
      outcome.line = placingFailure;
      failureReason = notWritten(id, job.keyFile.path, placeError, placingFailure);
      outcome.reason = failureReason;
    } else {
      // The key file is in place: it is counted before anything that could
      // run out of memory, and its warning and room in the table were made
      // before it was placed.
      // Linked where a termination signal takes it back until it is counted
      // (placedAhead), or renamed over what was there.
      const bool linked = job.placedAhead;
      if (linked) renamed();  // nothing is said between the two
      {
        const AheadCount counting(linked ? settings_.placedAhead : nullptr, job.ringIndex);
        ++run_.tally.keyFilesWritten;
        outcome.status = KeyboxStatus::kWritten;
        outcome.recordSha256 = job.keyFile.recordSha256;
        if (writtenIds_.replaced(id)) {
          out.error(replacedWarning);
          outcome.replacesEarlier = true;
          ++run_.tally.keyFilesReplaced;
        }
        if (!linked) renamed();
        tell(outcome, {});
      }
      out.tick(keybox.index + 1, keybox.declared);
      return;
    }
  }
  ++run_.tally.keyboxesSkipped;
  tell(outcome, {});
  out.tick(keybox.index + 1, keybox.declared);
}

bool Committer::commitPresent(PackJob& job, KeyboxOutcome* outcome) {
  const std::string& id = job.keybox.notes.deviceId;
  char path[kKeyFilePathBytes];
  // A name that cannot be composed is the writer's to refuse, as ever.
  if (!composeKeyFilePath(settings_.dir->name(), id, path, sizeof path)) return false;
  // The directory the run opened, never made here: where there is none,
  // nothing is there from before the run.
  DirWalk walk;
  const int dirFd = settings_.dir->open(false, &walk, false);
  if (dirFd < 0) return false;
  const std::string name = id + std::string(kKeyFileSuffix);
  const ExistingKeyFile existing = lookAtExistingKeyFile(dirFd, name.c_str(), settings_.dir->fs());
  if (existing.kind == ExistingKeyFile::Kind::kNone) return false;
  discardKeyFile(&job.temp);  // written ahead, never to be placed
  Reporter& out = run_.reporter;
  outcome->keyFile = path;
  std::string refusal;
  if (existing.kind == ExistingKeyFile::Kind::kKeyFile) {
    outcome->status = KeyboxStatus::kPresent;
    outcome->recordSha256 = existing.recordSha256;
    ++run_.tally.keyFilesPresent;
  } else {
    refusal = "key file " + escapeControlChars(path) + " exists and " + existing.problem;
    out.print(job.conversion.printout, run_.settings.quiet);
    out.errorf("Error: keybox \"%s\" skipped: %s\n", escapeControlChars(id).c_str(), refusal.c_str());
    outcome->status = KeyboxStatus::kSkipped;
    outcome->reason = refusal;
    outcome->keyFile = {};
    ++run_.tally.keyboxesSkipped;
  }
  tell(*outcome, {});
  out.tick(job.keybox.index + 1, job.keybox.declared);
  return true;
}

bool Committer::place(PackJob& job, bool link, bool replace, Printout* placing, bool* exists, int* err) {
  // A job marked for a rewrite may carry an earlier keybox's outcome.
  const bool ranOut = !job.rewrite && isResourceError(job.keyFile.error);
  bool rewritten = false;
  if (rewrite_ && (job.rewrite || ranOut)) {
    rewrite_(job, ranOut);
    rewritten = true;
  }
  for (;;) {
    if (!link || !job.conversion.refusal.empty() || !job.keyFile.complete) return true;
    if (linkAsCounted(job, replace)) return true;
    bool taken = false;
    const int32_t placed = placeKeyFile(&job.temp, job.keyFile.path, placing, replace, err, &taken);
    // From the first name found taken, the workers look at each name first
    // and hold what it is to replace, so that the rename frees nothing here.
    if (taken && settings_.outDirFacts != nullptr) settings_.outDirFacts->sawTakenName();
    if (placed == 2) {
      // The name refuses the key file, as the writer would have found had it looked.
      refuseKeyFileName(&job.keyFile, settings_.dir->name(), *err);
      return true;
    }
    if (placed == 0) return true;
    if (placed == 1) {
      *exists = true;
      return true;
    }
    // Key files written ahead may hold what the link or rename needed.
    if (rewritten || !rewrite_ || !isResourceError(*err)) return *err == 0;
    placing->clear();
    rewrite_(job, true);
    rewritten = true;
  }
}

bool Committer::linkAsCounted(PackJob& job, bool replace) {
  TemporaryKeyFile& temp = job.temp;
  if (settings_.placedAhead == nullptr || temp.dirFd < 0) return false;
  const char* const slash = std::strrchr(job.keyFile.path, '/');
  const char* const name = slash != nullptr ? slash + 1 : job.keyFile.path;
  // A name taken, or any failure, is placeKeyFile's to meet again.
  if (temp.fd >= 0) {
    if (settings_.placedAhead->link(job.ringIndex, temp.fd, temp.dirFd, name, temp.linkByDescriptor) != 0)
      return false;
    closeRetiredFile(&temp);
    temp.retiredFd = std::exchange(temp.fd, -1);
  } else {
    // A named key file that replaces what the name holds: exchanged with
    // it, the temporary name left holding the file replaced until the
    // slot's next write removes it.
    if (!replace || !temp.mayExist || temp.path.empty() ||
        settings_.placedAhead->exchange(job.ringIndex, temp.dirFd, temp.path.c_str(), name) != 0)
      return false;
  }
  job.placedAhead = true;
  return true;
}

std::string Committer::notWritten(const std::string& id, const char* path, int err, const std::string& failure) {
  if (err == 0 && failure.empty()) return failure;
  std::string reason = err != 0 ? errnoText(err) : failure;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  run_.reporter.error(keyFileNotWrittenLine(id, path, reason));
  return "cannot write " + std::string(path) + ": " + reason;
}

void Committer::commitFileEnd(PackJob& job) {
  Reporter& out = run_.reporter;
  out.print(job.keybox.before, run_.settings.quiet);
  out.finishFile();
  const KeyboxReadResult& read = job.read;
  // Every line on standard error about the file names it.
  if (read.readErrno != 0) {
    out.error(cannotReadLine(job.path, errnoText(read.readErrno)));
  } else if (!read.xmlError.empty()) {
    out.error(xmlErrorLine(job.path, read.xmlError, read.xmlErrorLine));
  } else if (read.declared != read.found) {
    out.error(countMismatchLine(job.path, read.declared, read.found));
  } else if (read.found == 0) {
    out.error(noKeyboxWarning(job.path));
  }
  if (run_.report != nullptr && job.hashed) {
    run_.report->addDataFile(
        DataFileFacts{job.path != nullptr ? job.path : "", hexText(job.readSha256, kSha256Size), job.bytesRead,
                      static_cast<uint32_t>(read.found)});
  }
  if (read.dataFileError) {
    ++run_.tally.dataFilesWithErrors;
    tellFileError(job.path, read.readErrno != 0 ? errnoText(read.readErrno) : read.failure);
  }
}

void Committer::unreadable(const PackJob& job) {
  if (!job.unreadableSaid) {
    run_.reporter.error(cannotReadLine(job.path, job.unreadable));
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
    added = line.empty() ? run_.report->addKeybox(outcome, &error)
                         : run_.report->addKeyboxLine(std::move(line), outcome, &error);
  } catch (const std::bad_alloc&) {
    // A report without this keybox's line would be a false one: it goes,
    // and the run ends out of memory.
    run_.report->abandon();
    run_.report = nullptr;
    run_.reportLost = true;
    run_.reporter.errorf("qxpacker: cannot write report %s: %s\n", escapeControlChars(run_.settings.report).c_str(),
                         kOutOfMemory);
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
  run_.reporter.errorf("qxpacker: %s\n", error.c_str());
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
  // The directory the key files went into, whatever its name means now.
  const int dirFd = settings_.dir->fd();
  FileSystem& fs = settings_.dir->fs();
  if (const int err = dirFd >= 0 ? syncDirectoryAt(fs, dirFd) : syncDirectory(fs, settings_.dir->name().c_str())) {
    run_.reporter.errorf("qxpacker: cannot sync directory %s: %s\n", escapeControlChars(settings_.dir->name()).c_str(),
                         errnoText(err));
    run_.syncFailed = true;
  }
}

void Committer::finish() {
  if (settings_.sync && unsyncedRenames_ > 0) syncRenames();
}

}  // namespace qx
