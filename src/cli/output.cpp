// The one gate between a run's diagnostic lines and standard output.
#include "cli/output.h"

#include <cstdarg>
#include <cstdio>

namespace qx {

bool quietRun = false;

void diag(const char* format, ...) {
  if (quietRun) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

}  // namespace qx
