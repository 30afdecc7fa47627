// qxinspect: reads key files back, verifies them and says what is inside.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "inspect/file_access.h"
#include "inspect/inspect.h"
#include "inspect/key_file_list.h"
#include "inspect/report.h"
#include "inspect/run_report_check.h"
#include "support/chain_trust.h"
#include "support/descriptors.h"
#include "support/escape.h"
#include "support/job_count.h"
#include "support/ordered_pool.h"
#include "support/out_of_memory.h"
#include "support/process.h"
#include "support/version.h"

namespace qx {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // some check failed
constexpr int kExitUsage = 2;   // usage error or unreadable file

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

void printUsage(FILE* out) {
  fputs("usage: qxinspect [--json] [--quiet] [-j N] FILE|DIRECTORY...\n"
        "       qxinspect [--json] [--quiet] [-j N] --report RUN.jsonl DIRECTORY\n"
        "Checks key files and prints, per file, \"<path>: ok\" or \"<path>: FAILED: <check>\".\n"
        "A directory stands for the *.kdb files in it, in name order.\n"
        "  --json   print one JSON document instead\n"
        "  -q, --quiet  print only the verdict of each file\n"
        "  -j, --jobs N  check N files at once (1 to 256; default: the CPUs, at most 16)\n"
        "  --report RUN.jsonl  check DIRECTORY against the packer's run report\n"
        "  --owner USER  every key file must be USER's (default: the user inspecting, unless root)\n"
        "  --thorough  run the library's whole key check, the primes' primality included\n"
        "  --trust FILE  the chains must lead to a root of the PEM bundle FILE\n"
        "  --at TIME  judge the certificates' dates at TIME (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ, UTC)\n"
        "  --no-dates  do not judge the certificates' dates\n"
        "  --version, -V  print the version and exit\n"
        "Exit status: 0 all passed, 1 a check failed, 2 usage error or unreadable file.\n",
        out);
}

/// The command line once read: the options and the arguments in order.
struct Options {
  bool json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  int jobs = 0;  // 0: the default
  std::string report;  // the run report to check the directory against; empty: none
  std::string owner;   // --owner: whose every key file must be; empty: inspectingUser()
  OwnerRule ownerRule;
  bool thorough = false;  // --thorough
  bool noDates = false;   // --no-dates
  std::string trust;      // --trust: the PEM bundle of the line's roots; empty: none
  std::optional<std::time_t> at;  // --at; none: the run's start
  std::vector<std::string> files;
};

/// The value of an option that takes one: `attached` when the argument
/// carries it ("--jobs=4", "-j4"), else the next argument, which is always
/// the value. name is the option as the message shows it.
bool optionValue(const char* name, const char* attached, int argc, char** argv, int* i, const char** value) {
  if (attached == nullptr && *i + 1 < argc) attached = argv[++*i];
  if (attached == nullptr) {
    fprintf(stderr, "qxinspect: option %s needs a value\n", name);
    return false;
  }
  *value = attached;
  return true;
}

bool setJobs(const char* text, Options* opts) {
  if (parseJobCount(text, &opts->jobs)) return true;
  fprintf(stderr, "qxinspect: the number of jobs must be a whole number from 1 to %d, not \"%s\"\n", kMaxJobs,
          escapeToAscii(text).c_str());
  return false;
}

bool setReport(const char* text, Options* opts) {
  if (text[0] == '\0') {
    fputs("qxinspect: option --report needs a value\n", stderr);
    return false;
  }
  opts->report = text;
  return true;
}

bool setTrust(const char* text, Options* opts) {
  if (text[0] == '\0') {
    fputs("qxinspect: option --trust needs a value\n", stderr);
    return false;
  }
  opts->trust = text;
  return true;
}

/// --at's TIME: "YYYY-MM-DD" (midnight) or "YYYY-MM-DDTHH:MM:SSZ", in UTC.
bool setAt(const char* text, Options* opts) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char end = 0;
  const size_t len = std::strlen(text);
  const bool dateOnly = len == 10 && std::sscanf(text, "%4d-%2d-%2d%c", &year, &month, &day, &end) == 3;
  const bool full = len == 20 && std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%c", &year, &month, &day, &hour,
                                             &minute, &second, &end) == 6 && text[19] == 'Z';
  if ((dateOnly || full) && year >= 1970 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 &&
      minute <= 59 && second <= 60) {
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    std::tm back{};
    // A day the month does not have comes back as another date.
    if (t != static_cast<std::time_t>(-1) && gmtime_r(&t, &back) != nullptr && back.tm_mday == day &&
        back.tm_mon == month - 1) {
      opts->at = t;
      return true;
    }
  }
  fprintf(stderr, "qxinspect: option --at needs a time as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC), not \"%s\"\n",
          escapeToAscii(text).c_str());
  return false;
}

bool unknownOption(const char* arg) {
  fprintf(stderr, "qxinspect: unknown option %s\n", escapeToAscii(arg).c_str());
  return false;
}

/// One long option: "--name", or "--name=value" for one that takes a value.
bool longOption(int argc, char** argv, int* i, Options* opts) {
  const char* arg = argv[*i];
  const char* equals = std::strchr(arg, '=');
  const std::string name = equals != nullptr ? std::string(arg, equals) : std::string(arg);
  const char* attached = equals != nullptr ? equals + 1 : nullptr;
  const char* value = nullptr;
  if (name == "--jobs") return optionValue("--jobs", attached, argc, argv, i, &value) && setJobs(value, opts);
  if (name == "--report") return optionValue("--report", attached, argc, argv, i, &value) && setReport(value, opts);
  if (name == "--owner") {
    if (!optionValue("--owner", attached, argc, argv, i, &value)) return false;
    opts->owner = value;
    return true;
  }
  if (name == "--trust") return optionValue("--trust", attached, argc, argv, i, &value) && setTrust(value, opts);
  if (name == "--at") return optionValue("--at", attached, argc, argv, i, &value) && setAt(value, opts);
  bool* flag = nullptr;
  if (name == "--json") flag = &opts->json;
  if (name == "--quiet") flag = &opts->quiet;
  if (name == "--help") flag = &opts->help;
  if (name == "--version") flag = &opts->version;
  if (name == "--thorough") flag = &opts->thorough;
  if (name == "--no-dates") flag = &opts->noDates;
  if (flag == nullptr || attached != nullptr) return unknownOption(arg);
  *flag = true;
  return true;
}

/// A group of short options, "-q", "-qj4", "-qj 4": letters without a value
/// may be followed by more, and -j takes the rest of the group or the next
/// argument.
bool shortOptions(int argc, char** argv, int* i, Options* opts) {
  const char* arg = argv[*i];
  for (size_t k = 1; arg[k] != '\0'; ++k) {
    const char* value = nullptr;
    switch (arg[k]) {
      case 'q': opts->quiet = true; break;
      case 'h': opts->help = true; break;
      case 'V': opts->version = true; break;
      case 'j':
        return optionValue("-j", arg[k + 1] != '\0' ? arg + k + 1 : nullptr, argc, argv, i, &value) &&
               setJobs(value, opts);
      default: return unknownOption(arg);
    }
  }
  return true;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool parseArgs(int argc, char** argv, Options* opts) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (optionsDone || arg[0] != '-' || arg[1] == '\0') {
      opts->files.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      optionsDone = true;
    } else if (!(arg[1] == '-' ? longOption(argc, argv, &i, opts) : shortOptions(argc, argv, &i, opts))) {
      return false;
    }
  }
  if (opts->files.empty() && !opts->help && !opts->version) {
    fputs("qxinspect: no key file given\n", stderr);
    return false;
  }
  // The run report's key files are looked for by name in one directory.
  if (!opts->report.empty() && !opts->help && !opts->version &&
      (opts->files.size() != 1 || !isDirectory(opts->files[0]))) {
    fputs("qxinspect: --report checks one directory of key files\n", stderr);
    return false;
  }
  return true;
}

/// How one entry of the list came out: a file passed, failed or could not be
/// read, or an argument gave no file (a directory that is empty or cannot be
/// read).
enum class EntryVerdict { kPassed, kFailed, kNotRead, kNoFile };

/// What one entry gives the output: its text for standard output (a human
/// report or a JSON element; empty when the file was not read), when it was
/// not read the line for standard error without "qxinspect: ", and the
/// run report's key file it is, if any.
struct FileOutcome {
  EntryVerdict verdict = EntryVerdict::kNotRead;
  std::string out;
  std::string problem;
  std::optional<size_t> written;
};

/// One worker's means of checking files: its library context and its read
/// buffer, which holds key material and is wiped after each file.
class FileChecker {
 public:
  /// written, when not null, is the run report the files are held against,
  /// named reportName in messages.
  FileChecker(const Options& opts, const WrittenKeyFiles* written, const std::string& reportName,
              const InspectPolicy& policy)
      : opts_(opts), written_(written), reportName_(reportName) {
    ready_ = context_.open(&contextError_);
    context_.setPolicy(policy);
  }
  ~FileChecker() { OPENSSL_cleanse(data_.data(), data_.size()); }
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  FileOutcome operator()(const KeyFileEntry& entry) {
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

 private:
  FileOutcome check(const KeyFileEntry& entry) {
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

  const Options& opts_;
  const WrittenKeyFiles* written_;
  const std::string& reportName_;
  InspectContext context_;
  bool ready_ = false;
  std::string contextError_;
  std::vector<uint8_t> data_;
};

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

}  // namespace

}  // namespace qx

int main(int argc, char** argv) {
  // Before anything else, so that the library has yet to allocate; should it
  // have, only its error queue tells of a failed allocation.
  qx::countOpensslAllocationFailures();
  std::string error;
  if (!qx::openStandardStreams(&error) || !qx::hardenProcess(&error)) {
    std::fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return qx::kExitUsage;
  }
  // All the descriptors the caller allows: a low soft limit would only cut
  // the files in flight.
  qx::raiseDescriptorLimit();
  try {
    return qx::runInspect(argc, argv);
  } catch (const std::bad_alloc&) {
    // Not even the list of files or the output could be had: nothing more
    // can be checked or said.
    std::fputs("qxinspect: out of memory\n", stderr);
    return qx::kExitUsage;
  }
}
