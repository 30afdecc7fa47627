#include <string>

#include "cli/driver.h"
#include "cli/reporter.h"
#include "support/descriptors.h"
#include "support/out_of_memory.h"
#include "support/process.h"

int main(int argc, char** argv) {
  // Before anything else, so that the library has yet to allocate; should it
  // have, only its error queue tells of a failed allocation.
  qx::countOpensslAllocationFailures();
  std::string error;
  if (!qx::openStandardStreams(&error) || !qx::hardenProcess(&error)) {
    qx::Reporter().errorf("qxpacker: %s\n", error.c_str());
    return 255;
  }
  // All the descriptors the caller allows: a low soft limit would only cut
  // the files in flight.
  qx::raiseDescriptorLimit();
  return qx::runPacker(argc, argv);
}
