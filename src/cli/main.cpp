#include <cstdio>
#include <string>

#include "cli/driver.h"
#include "support/process.h"

int main(int argc, char** argv) {
  std::string error;
  if (!qx::openStandardStreams(&error) || !qx::hardenProcess(&error)) {
    std::fprintf(stderr, "qxpacker: %s\n", error.c_str());
    return 255;
  }
  return qx::runPacker(argc, argv);
}
