#include "inspect/options.h"

#include <sys/stat.h>

#include <cstring>

#include "support/escape.h"
#include "support/job_count.h"
#include "support/option_reader.h"

namespace qx {

namespace {

enum Option { kJson, kQuiet, kHelp, kVersion, kJobs, kReport, kOwner, kThorough, kNoDates, kTrust, kAt };

constexpr OptionSpec kOptions[] = {
    {nullptr, "--json", kJson, false},        {"-q", "--quiet", kQuiet, false},
    {"-h", "--help", kHelp, false},           {"-V", "--version", kVersion, false},
    {"-j", "--jobs", kJobs, true},            {nullptr, "--report", kReport, true},
    {nullptr, "--owner", kOwner, true},       {nullptr, "--thorough", kThorough, false},
    {nullptr, "--no-dates", kNoDates, false}, {nullptr, "--trust", kTrust, true},
    {nullptr, "--at", kAt, true},
};

bool usageError(const std::string& message) {
  fprintf(stderr, "qxinspect: %s\n", message.c_str());
  return false;
}

/// --at's TIME: "YYYY-MM-DD" (midnight) or "YYYY-MM-DDTHH:MM:SSZ", in UTC.
bool parseTime(const char* text, std::time_t* at) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char end = 0;
  const size_t len = std::strlen(text);
  const bool dateOnly = len == 10 && std::sscanf(text, "%4d-%2d-%2d%c", &year, &month, &day, &end) == 3;
  const bool full = len == 20 && std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2dZ%c", &year, &month, &day, &hour,
                                             &minute, &second, &end) == 6 && text[19] == 'Z';
  if (!(dateOnly || full) || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t t = timegm(&tm);
  std::tm back{};
  // A day the month does not have comes back as another date.
  if (t == static_cast<std::time_t>(-1) || gmtime_r(&t, &back) == nullptr || back.tm_mday != day ||
      back.tm_mon != month - 1)
    return false;
  *at = t;
  return true;
}

/// Takes one step into *opts; a mistake is said on standard error.
bool take(const OptionStep& step, Options* opts) {
  if (step.kind == OptionStep::Kind::kOperand) {
    opts->files.push_back(step.value);
    return true;
  }
  if (step.kind == OptionStep::Kind::kUnknown) return usageError("unknown option " + escapeToAscii(step.name));
  // A report or a bundle of roots needs a name: an empty one is no value either.
  if ((step.id == kJobs || step.id == kOwner || step.id == kAt || step.id == kReport || step.id == kTrust) &&
      (step.value == nullptr || ((step.id == kReport || step.id == kTrust) && step.value[0] == '\0')))
    return usageError("option " + std::string(step.name) + " needs a value");
  std::time_t at = 0;
  switch (step.id) {
    case kJson: opts->json = true; return true;
    case kQuiet: opts->quiet = true; return true;
    case kHelp: opts->help = true; return true;
    case kVersion: opts->version = true; return true;
    case kThorough: opts->thorough = true; return true;
    case kNoDates: opts->noDates = true; return true;
    case kReport: opts->report = step.value; return true;
    case kOwner: opts->owner = step.value; return true;
    case kTrust: opts->trust = step.value; return true;
    case kJobs:
      if (parseJobCount(step.value, &opts->jobs)) return true;
      return usageError(badValueMessage(step.name, "a whole number from 1 to " + std::to_string(kMaxJobs),
                                        escapeToAscii(step.value)));
    default:  // kAt
      if (!parseTime(step.value, &at))
        return usageError(badValueMessage(step.name, "a time as YYYY-MM-DD or YYYY-MM-DDTHH:MM:SSZ (UTC)",
                                          escapeToAscii(step.value)));
      opts->at = at;
      return true;
  }
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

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

bool parseArgs(int argc, char** argv, Options* opts) {
  for (const OptionStep& step : readOptions(argc, argv, {kOptions, GluedValue::kRest}))
    if (!take(step, opts)) return false;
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

}  // namespace qx
