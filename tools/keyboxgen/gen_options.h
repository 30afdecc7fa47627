// The command line of keyboxgen.
#ifndef QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_
#define QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_

#include <cstdint>
#include <string>

#include "batch.h"
#include "document.h"
#include "ordered_writer.h"
#include "support/job_count.h"

namespace qx::gen {

/// The keybox reader holds the declared count as a signed 32-bit number.
inline constexpr uint32_t kMaxCount = 2147483647;

/// What the command line asked for. An empty output means standard output;
/// jobs is the threads that make keyboxes, the CPUs this process may run on
/// (at most 16) unless the line says.
struct GenOptions {
  bool help = false;
  bool version = false;
  bool haveCount = false;
  uint32_t count = 0;
  std::string output;
  LineStyle style;
  uint32_t poolSize = kDefaultPoolSize;
  uint32_t jobs = static_cast<uint32_t>(defaultJobCount());
};

/// The usage text, ending in a line break.
extern const char kGenUsage[];

/// Reads argv (argv[0] the program's name) by support/option_reader.h's
/// rules: long options take their value after '=' or as the next argument;
/// -j takes the next argument or a number glued to it ("-j4"). Stops at the
/// first --help or --version. Returns false with a one-line message for an
/// unknown option, a missing or malformed value, or no --count.
bool parseGenArgs(int argc, const char* const* argv, GenOptions* options, std::string* error);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_
