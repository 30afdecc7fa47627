// qxinspect: reads key files back, verifies them and says what is inside.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inspect/inspect.h"
#include "inspect/report.h"
#include "support/version.h"

namespace qx {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // some check failed
constexpr int kExitUsage = 2;   // usage error or unreadable file

void printUsage(FILE* out) {
  fputs("usage: qxinspect [--json] [--quiet] FILE...\n"
        "Checks key files and prints, per file, \"<path>: ok\" or \"<path>: FAILED: <check>\".\n"
        "  --json   print one JSON document instead\n"
        "  --quiet  print only the verdict of each file\n"
        "  --version, -V  print the version and exit\n"
        "Exit status: 0 all passed, 1 a check failed, 2 usage error or unreadable file.\n",
        out);
}

/// The command line once read: the options and the files in order.
struct Options {
  bool json = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> files;
};

bool parseArgs(int argc, char** argv, Options* opts) {
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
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
    } else {
      fprintf(stderr, "qxinspect: unknown option %s\n", arg);
      return false;
    }
  }
  if (opts->files.empty() && !opts->help && !opts->version) {
    fputs("qxinspect: no key file given\n", stderr);
    return false;
  }
  return true;
}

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
  int status = kExitOk;
  std::vector<KeyFileReport> reports;
  for (const std::string& path : opts.files) {
    std::vector<uint8_t> data;
    std::string error;
    if (!readKeyFile(path, &data, &error)) {
      fprintf(stderr, "qxinspect: cannot read %s: %s\n", path.c_str(), error.c_str());
      status = kExitUsage;
      continue;
    }
    KeyFileReport report = inspectKeyFile(path, data.data(), data.size());
    if (!report.ok && status == kExitOk) status = kExitFailed;
    if (opts.json)
      reports.push_back(std::move(report));
    else
      fputs(humanReport(report, opts.quiet).c_str(), stdout);
  }
  if (opts.json) fputs(jsonReport(reports, opts.quiet).c_str(), stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fputs("qxinspect: cannot write the report\n", stderr);
    return kExitUsage;
  }
  return status;
}

}  // namespace

}  // namespace qx

int main(int argc, char** argv) { return qx::runInspect(argc, argv); }
