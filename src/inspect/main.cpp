// qxinspect: reads key files back, verifies them and says what is inside.

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "inspect/inspect.h"
#include "inspect/key_file_list.h"
#include "inspect/ordered_pool.h"
#include "inspect/report.h"
#include "support/descriptors.h"
#include "support/out_of_memory.h"
#include "support/process.h"
#include "support/version.h"

namespace qx {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // some check failed
constexpr int kExitUsage = 2;   // usage error or unreadable file

constexpr long kMaxJobs = 256;
constexpr int kMaxDefaultJobs = 16;
// Files in flight per worker: enough that one slow file does not leave the
// others idle, few enough that memory does not grow with the number of files.
constexpr size_t kWindowPerJob = 4;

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
        "Checks key files and prints, per file, \"<path>: ok\" or \"<path>: FAILED: <check>\".\n"
        "A directory stands for the *.kdb files in it, in name order.\n"
        "  --json   print one JSON document instead\n"
        "  --quiet  print only the verdict of each file\n"
        "  -j, --jobs N  check N files at once (1 to 256; default: the CPUs, at most 16)\n"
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
  std::vector<std::string> files;
};

/// The CPUs this process may run on, at most kMaxDefaultJobs.
int defaultJobs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus, 1, kMaxDefaultJobs);
}

/// Reads a job count: a whole number from 1 to kMaxJobs, in decimal digits only.
bool parseJobs(const char* text, int* jobs) {
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || value < 1 || value > kMaxJobs) return false;
  *jobs = static_cast<int>(value);
  return true;
}

/// The value of -j/--jobs if arg is that option: "-jN", "--jobs=N", or the
/// next argument after "-j" and "--jobs" (which is always the value).
/// Returns false when arg is not the option; *value is null when the value
/// is missing.
bool jobsOption(int argc, char** argv, int* i, const char** value) {
  const char* arg = argv[*i];
  if (std::strcmp(arg, "-j") == 0 || std::strcmp(arg, "--jobs") == 0) {
    *value = *i + 1 < argc ? argv[++*i] : nullptr;
    return true;
  }
  if (std::strncmp(arg, "-j", 2) == 0) {
    *value = arg + 2;
    return true;
  }
  if (std::strncmp(arg, "--jobs=", 7) == 0) {
    *value = arg + 7;
    return true;
  }
  return false;
}

bool parseArgs(int argc, char** argv, Options* opts) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* jobs = nullptr;
    if (optionsDone || arg[0] != '-' || arg[1] == '\0') {
      opts->files.push_back(arg);
    } else if (std::strcmp(arg, "--") == 0) {
      optionsDone = true;
    } else if (std::strcmp(arg, "--json") == 0) {
      opts->json = true;
    } else if (std::strcmp(arg, "--quiet") == 0) {
      opts->quiet = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      opts->help = true;
    } else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0) {
      opts->version = true;
    } else if (jobsOption(argc, argv, &i, &jobs)) {
      if (jobs == nullptr) {
        fprintf(stderr, "qxinspect: option %s needs a value\n", arg);
        return false;
      }
      if (!parseJobs(jobs, &opts->jobs)) {
        fprintf(stderr, "qxinspect: the number of jobs must be a whole number from 1 to %ld, not \"%s\"\n", kMaxJobs,
                escapeText(jobs).c_str());
        return false;
      }
    } else {
      fprintf(stderr, "qxinspect: unknown option %s\n", escapeText(arg).c_str());
      return false;
    }
  }
  if (opts->files.empty() && !opts->help && !opts->version) {
    fputs("qxinspect: no key file given\n", stderr);
    return false;
  }
  return true;
}

/// How one entry of the list came out.
enum class Verdict { kPassed, kFailed, kNotRead };

/// What one entry gives the output: its text for standard output (a human
/// report or a JSON element; empty when the file was not read) and, when it
/// was not read, the line for standard error without "qxinspect: ".
struct FileOutcome {
  Verdict verdict = Verdict::kNotRead;
  std::string out;
  std::string problem;
};

/// One worker's means of checking files: its library context and its read
/// buffer, which holds key material and is wiped after each file.
class FileChecker {
 public:
  explicit FileChecker(const Options& opts) : opts_(opts) { ready_ = context_.open(&contextError_); }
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
        outcome.problem = "cannot check " + escapeText(entry.path) + ": " + kOutOfMemory;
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
      outcome.problem = entry.problem;
    } else if (!ready_) {
      outcome.problem = contextError_;
    } else if (!readKeyFile(entry.path, &data_, &error)) {
      outcome.problem = "cannot read " + escapeText(entry.path) + ": " + error;
    } else {
      const uint64_t mark = opensslAllocationFailures();
      const KeyFileReport report = inspectKeyFile(context_, entry.path, data_.data(), data_.size());
      OPENSSL_cleanse(data_.data(), data_.size());
      // A check the library could not make for want of memory is no failed check.
      if (!report.ok && takeOpensslOutOfMemory(mark)) throw std::bad_alloc();
      outcome.verdict = report.ok ? Verdict::kPassed : Verdict::kFailed;
      outcome.out = opts_.json ? jsonElement(report, opts_.quiet) : humanReport(report, opts_.quiet);
    }
    return outcome;
  }

  const Options& opts_;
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
  const size_t jobs =
      workersWithin(static_cast<size_t>(opts.jobs != 0 ? opts.jobs : defaultJobs()), descriptorsFree());
  int status = kExitOk;
  KeyFileList list(opts.files);
  JsonArrayWriter json;
  // Once standard output fails nothing more can be reported: the run stops.
  auto deliver = [&](FileOutcome&& outcome) {
    if (outcome.verdict == Verdict::kNotRead) {
      fprintf(stderr, "qxinspect: %s\n", outcome.problem.c_str());
      status = kExitUsage;
    } else if (outcome.verdict == Verdict::kFailed && status == kExitOk) {
      status = kExitFailed;
    }
    if (!outcome.out.empty()) fputs((opts.json ? json.add(outcome.out) : outcome.out).c_str(), stdout);
    return ferror(stdout) == 0;
  };
  std::string error;
  if (!runInOrder<KeyFileEntry, FileOutcome>(
          jobs, jobs * kWindowPerJob, [&](KeyFileEntry* entry) { return list.next(entry); },
          [&] { return FileChecker(opts); }, deliver, &error)) {
    fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return kExitUsage;
  }
  if (opts.json && ferror(stdout) == 0) fputs(json.finish().c_str(), stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qxinspect: cannot write the report\n", stderr);
    return kExitUsage;
  }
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
