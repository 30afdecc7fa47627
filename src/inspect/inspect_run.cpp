#include "inspect/inspect_run.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "inspect/file_checker.h"
#include "inspect/report.h"
#include "support/chain_trust.h"
#include "support/descriptors.h"
#include "support/escape.h"
#include "support/job_count.h"
#include "support/ordered_pool.h"
#include "support/version.h"

namespace qx {

namespace {

// Files in flight per worker: enough that one slow file, a worker the system
// has set aside for a while, or the output of the files before does not
// leave the others idle (at 4, on a busy machine, a run at the default job
// count took a tenth longer for the same work), few enough that memory does
// not grow with the number of files (each holds its report's text: a few KiB).
constexpr size_t kWindowPerJob = 16;

/// Descriptors left for what is open besides the key files being read: the
/// listing of a directory, the library's own. Each worker reads one file at
/// a time, so the workers are cut to what the rest allows, and a low limit
/// gives what one worker would.
constexpr size_t kDescriptorsKept = 8;

/// Workers for `jobs` where `descriptors` more may be opened: at least one.
size_t workersWithin(size_t jobs, size_t descriptors) {
  const size_t budget = descriptors > kDescriptorsKept ? descriptors - kDescriptorsKept : 0;
  return std::max<size_t>(std::min(jobs, budget), 1);
}

}  // namespace

int runInspect(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, &opts)) {
    printUsage(stderr);
    return kExitUsage;
  }
  if (opts.help || opts.version) {
    if (opts.help) printUsage(stdout);
    if (opts.version) std::printf("qxinspect %s\n", kVersion);
    return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
  }
  std::string error;
  opts.ownerRule = inspectingUser();
  if (!opts.owner.empty() && !ownerRuleFor(opts.owner, &opts.ownerRule, &error)) {
    fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool checkReport = !opts.report.empty();
  const std::string reportName = escapeToAscii(opts.report);
  WrittenKeyFiles written;
  if (checkReport && !written.read(opts.report, reportName, &error)) {
    fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return kExitUsage;
  }
  // The line's roots, read once before any file is checked.
  TrustRoots roots;
  if (!opts.trust.empty() && !roots.read(opts.trust, &error)) {
    fprintf(stderr, "qxinspect: cannot use the trusted roots %s: %s\n", escapeToAscii(opts.trust).c_str(), error.c_str());
    return kExitUsage;
  }
  InspectPolicy policy;
  policy.thorough = opts.thorough;
  policy.dates = !opts.noDates;
  policy.at = opts.at ? *opts.at : std::time(nullptr);
  policy.roots = opts.trust.empty() ? nullptr : &roots;
  std::vector<bool> found(written.files().size(), false);
  const size_t jobs =
      workersWithin(static_cast<size_t>(opts.jobs != 0 ? opts.jobs : defaultJobCount()), descriptorsFree());
  int status = kExitOk;
  InspectTotals totals;
  totals.checkedReport = checkReport;
  KeyFileList list(opts.files);
  JsonArrayWriter json;
  auto print = [&](const std::string& text) { fputs((opts.json ? json.add(text) : text).c_str(), stdout); };
  // Once standard output fails nothing more can be reported: the run stops.
  auto deliver = [&](FileOutcome&& outcome) {
    if (outcome.written) found[*outcome.written] = true;
    if (outcome.verdict == EntryVerdict::kNotRead || outcome.verdict == EntryVerdict::kNoFile) {
      fprintf(stderr, "qxinspect: %s\n", outcome.problem.c_str());
      status = kExitUsage;
    }
    if (outcome.verdict == EntryVerdict::kNotRead) ++totals.notRead;
    if (outcome.verdict == EntryVerdict::kPassed) ++totals.passed;
    if (outcome.verdict == EntryVerdict::kFailed) ++totals.failed;
    if (outcome.verdict == EntryVerdict::kFailed && status == kExitOk) status = kExitFailed;
    if (!outcome.out.empty()) print(outcome.out);
    return ferror(stdout) == 0;
  };
  if (!runInOrder<KeyFileEntry, FileOutcome>(
          jobs, jobs * kWindowPerJob, [&](KeyFileEntry* entry) { return list.next(entry); },
          [&] { return FileChecker(opts, checkReport ? &written : nullptr, reportName, policy); }, deliver, &error)) {
    fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return kExitUsage;
  }
  // What the run report has written that the directory lacks, after the
  // files: only then is every name seen.
  const std::string dirPrefix = !checkReport || opts.files[0].back() == '/' ? opts.files[0] : opts.files[0] + "/";
  for (size_t i = 0; i < found.size() && ferror(stdout) == 0; ++i) {
    if (found[i]) continue;
    const KeyFileReport missing = missingKeyFile(written.files()[i], dirPrefix, reportName);
    ++totals.missing;
    if (status == kExitOk) status = kExitFailed;
    print(opts.json ? jsonElement(missing, opts.quiet) : humanReport(missing, opts.quiet));
  }
  // Then the report itself: cut short, its counts not its objects', or its
  // run stopped.
  if (checkReport) {
    for (const KeyFileReport& verdict : reportVerdicts(written, opts.report, reportName)) {
      if (ferror(stdout) != 0) break;
      if (status == kExitOk) status = kExitFailed;
      print(opts.json ? jsonElement(verdict, opts.quiet) : humanReport(verdict, opts.quiet));
    }
  }
  // The totals are no file's verdict: --quiet leaves them out, as it does
  // each file's details.
  if (opts.json && !opts.quiet && ferror(stdout) == 0) print(jsonTotals(totals));
  if (opts.json && ferror(stdout) == 0) fputs(json.finish().c_str(), stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qxinspect: cannot write the report\n", stderr);
    return kExitUsage;
  }
  // On standard error, as the packer's summary: standard output keeps one
  // verdict line per file for the scripts that read it.
  if (!opts.json && !opts.quiet) fputs(humanTotals(totals).c_str(), stderr);
  return status;
}

}  // namespace qx
