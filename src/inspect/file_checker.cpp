#include "inspect/file_checker.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <new>
#include <utility>

#include "inspect/report.h"
#include "support/escape.h"
#include "support/out_of_memory.h"

namespace qx {

FileChecker::FileChecker(const Options& opts, const WrittenKeyFiles* written, const std::string& reportName,
                         const InspectPolicy& policy)
    : opts_(opts), written_(written), reportName_(reportName) {
  ready_ = context_.open(&contextError_);
  context_.setPolicy(policy);
}

FileChecker::~FileChecker() { OPENSSL_cleanse(data_.data(), data_.size()); }

FileOutcome FileChecker::operator()(const KeyFileEntry& entry) {
  try {
    return check(entry);
  } catch (const std::bad_alloc&) {
    // The file could not be checked, which says nothing of the file.
    OPENSSL_cleanse(data_.data(), data_.size());
    FileOutcome outcome;
    try {
      outcome.problem = "cannot check " + escapeToAscii(entry.path) + ": " + kOutOfMemory;
    } catch (const std::bad_alloc&) {
      outcome.problem = kOutOfMemory;  // within the string's own buffer
    }
    return outcome;
  }
}

FileOutcome FileChecker::check(const KeyFileEntry& entry) {
  FileOutcome outcome;
  std::string error;
  if (!entry.problem.empty()) {
    outcome.verdict = EntryVerdict::kNoFile;
    outcome.problem = entry.problem;
    return outcome;
  }
  // Found even when it cannot be read: that is said once, as not read.
  if (written_ != nullptr) outcome.written = written_->find(entry.path.substr(entry.path.rfind('/') + 1));
  if (!ready_) {
    outcome.problem = contextError_;
  } else if (struct stat st; !readKeyFile(entry.path, &data_, &error, &st)) {
    outcome.problem = "cannot read " + escapeToAscii(entry.path) + ": " + error;
    // In JSON every file named or found has its element, one not read too.
    if (opts_.json) {
      KeyFileReport unread;
      unread.path = entry.path;
      unread.failures.push_back({"file.unreadable", error});
      outcome.out = jsonElement(unread, opts_.quiet);
    }
  } else {
    const uint64_t mark = opensslAllocationFailures();
    KeyFileReport report = inspectKeyFile(context_, entry.path, data_.data(), data_.size());
    OPENSSL_cleanse(data_.data(), data_.size());
    // A check the library could not make for want of memory is no failed
    // check: nor is any once the library has run out, whose state may
    // then be short of what it set up once.
    if (!report.ok && (takeOpensslOutOfMemory(mark) || opensslEverRanOut())) throw std::bad_alloc();
    // Who may read it and who put it there come before what it holds.
    std::vector<InspectFailure> access = checkFileAccess(st, opts_.ownerRule);
    report.failures.insert(report.failures.begin(), access.begin(), access.end());
    report.ok = report.failures.empty();
    if (outcome.written) {
      std::optional<InspectFailure> differs =
          compareWithReport(written_->files()[*outcome.written], report.recordSha256, reportName_);
      if (differs) report.failures.push_back(std::move(*differs));
      report.ok = report.failures.empty();
    } else if (written_ != nullptr && written_->interrupted().empty()) {
      // A whole run's report names every key file it left: another is no
      // file of that run.
      report.failures.push_back(*unexpectedKeyFile(reportName_));
      report.ok = false;
    }
    outcome.verdict = report.ok ? EntryVerdict::kPassed : EntryVerdict::kFailed;
    outcome.out = opts_.json ? jsonElement(report, opts_.quiet) : humanReport(report, opts_.quiet);
  }
  return outcome;
}

}  // namespace qx
