// The command line of keyboxgen.
#ifndef QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_
#define QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_

#include <cstdint>
#include <string>

#include "batch.h"
#include "document.h"

namespace qx::gen {

/// The keybox reader holds the declared count as a signed 32-bit number.
inline constexpr uint32_t kMaxCount = 2147483647;

/// What the command line asked for. An empty output means standard output.
struct GenOptions {
  bool help = false;
  bool version = false;
  bool haveCount = false;
  uint32_t count = 0;
  std::string output;
  LineStyle style;
  uint32_t poolSize = kDefaultPoolSize;
};

/// The usage text, ending in a line break.
extern const char kGenUsage[];

/// Reads the arguments after the program name. Options take their value as
/// the next argument or after '='. Returns false with a one-line message for
/// an unknown option, a missing or malformed value, or no --count.
bool parseGenArgs(int argc, const char* const* argv, GenOptions* options, std::string* error);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_GEN_OPTIONS_H_
