// qxinspect's command line: its options, its usage text and the reading of
// argv, with the message of each mistake.
#ifndef QX_INSPECT_OPTIONS_H_
#define QX_INSPECT_OPTIONS_H_

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "inspect/file_access.h"

namespace qx {

/// qxinspect's exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // some check failed
inline constexpr int kExitUsage = 2;   // usage error or unreadable file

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

/// Writes the usage text to out.
void printUsage(FILE* out);

/// Reads argv into *opts. A mistake is said on standard error, in its own
/// words, and gives false; the caller adds the usage text.
bool parseArgs(int argc, char** argv, Options* opts);

}  // namespace qx

#endif  // QX_INSPECT_OPTIONS_H_
