#include "cli/committer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "cli/data_file_messages.h"
#include "cli/error_text.h"
#include "cli/run_report.h"
#include "keyfile/durable.h"
#include "support/descriptors.h"
#include "support/escape.h"
#include "support/out_of_memory.h"

namespace qx {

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
  Printout placing;             // the rename's failure line, if any
  std::string placingFailure;   // its text, which outcome.reason views
  // --strict: a key file that would replace an earlier one of the run is
  // refused, never placed; it is still converted and written as any other,
  // so that what the run prints does not depend on the number of jobs.
  const bool repeat = writtenIds_.contains(id);
  const bool strictRepeat = settings_.strict && repeat;
  // --no-clobber: a key file from before the run is never replaced. The
  // placing itself refuses an existing name, so nothing can slip in between
  // a test and the link; a dry run tests the name. A repeat within the run
  // replaces as ever.
  bool exists = false;
  // Made before the key file is placed: once it is, nothing may run out of
  // memory before it is counted.
  const std::string replacedWarning = repeat ? replacedKeyFileWarning(id) : std::string();
  writtenIds_.makeRoom();
  int placeError = 0;
  const bool placed = place(job, !strictRepeat, !(settings_.noClobber && !repeat), &placing, &exists, &placeError);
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
    // The reader's warnings, in document order, then the conversion's.
    for (const std::vector<std::string>* warnings : {&keybox.notes.warnings, &conversion.warnings}) {
      for (const std::string& warning : *warnings) out.error(keyboxWarningLine(id, warning));
    }
    out.print(conversion.printout, quiet);
    out.print(job.keyFile.printout, quiet);
    outcome.keyFile = job.keyFile.path;
    if (!job.keyFile.complete) {
      outcome.status = KeyboxStatus::kFailed;
      outcome.reason = job.keyFile.failure;
      notWritten(id, job.keyFile.path, job.keyFile.error, job.keyFile.failure);
    } else if (!placed) {
      out.print(placing, quiet);
      placingFailure = placing.textOf(Stream::kStdout);
      outcome.status = KeyboxStatus::kFailed;
      outcome.reason = placingFailure;
      notWritten(id, job.keyFile.path, placeError, placingFailure);
    } else {
      // The key file is in place: it is counted before anything that could
      // run out of memory, and its warning and room in the table were made
      // before it was placed.
      ++run_.tally.keyFilesWritten;
      outcome.status = KeyboxStatus::kWritten;
      outcome.recordSha256 = job.keyFile.recordSha256;
      if (writtenIds_.replaced(id)) out.error(replacedWarning);
      if (!settings_.dryRun) renamed();
      tell(outcome, {});
      out.tick(keybox.index + 1, keybox.declared);
      return;
    }
  }
  ++run_.tally.keyboxesSkipped;
  tell(outcome, {});
  out.tick(keybox.index + 1, keybox.declared);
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
    if (settings_.dryRun) {
      struct stat st;
      const int dirFd = settings_.dir->fd();  // none: a directory that would be made holds nothing
      const char* const slash = std::strrchr(job.keyFile.path, '/');
      const char* const name = slash != nullptr ? slash + 1 : job.keyFile.path;
      *exists = !replace && dirFd >= 0 && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      return true;
    }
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

void Committer::notWritten(const std::string& id, const char* path, int err, const std::string& failure) {
  if (err == 0 && failure.empty()) return;
  std::string reason = err != 0 ? errnoText(err) : failure;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  run_.reporter.error(keyFileNotWrittenLine(id, path, reason));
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
    added = line.empty() ? run_.report->addKeybox(outcome, &error) : run_.report->addKeyboxLine(std::move(line), &error);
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
  if (const int err = dirFd >= 0 ? syncDirectoryAt(dirFd) : syncDirectory(settings_.dir->name().c_str())) {
    run_.reporter.errorf("qxpacker: cannot sync directory %s: %s\n", escapeControlChars(settings_.dir->name()).c_str(),
                         errnoText(err));
    run_.syncFailed = true;
  }
}

void Committer::finish() {
  if (settings_.sync && unsyncedRenames_ > 0) syncRenames();
}

}  // namespace qx
