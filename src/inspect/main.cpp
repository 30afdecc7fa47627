// qxinspect: reads key files back, verifies them and says what is inside.
// The process is set up here; the run is inspect_run.h's.

#include <cstdio>
#include <new>
#include <string>

#include "inspect/inspect_run.h"
#include "inspect/options.h"
#include "support/process.h"

int main(int argc, char** argv) {
  std::string error;
  if (!qx::startTool(&error)) {
    std::fprintf(stderr, "qxinspect: %s\n", error.c_str());
    return qx::kExitUsage;
  }
  try {
    return qx::runInspect(argc, argv);
  } catch (const std::bad_alloc&) {
    // Not even the list of files or the output could be had: nothing more
    // can be checked or said.
    std::fputs("qxinspect: out of memory\n", stderr);
    return qx::kExitUsage;
  }
}
