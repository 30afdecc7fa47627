#include "inspect/options.h"

#include <sys/stat.h>

#include <cstring>

#include "support/escape.h"
#include "support/job_count.h"

namespace qx {

namespace {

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

}  // namespace qx
