#include <string>

#include "cli/driver.h"
#include "cli/reporter.h"
#include "support/process.h"

int main(int argc, char** argv) {
  std::string error;
  if (!qx::startTool(&error)) {
    qx::Reporter().errorf("qxpacker: %s\n", error.c_str());
    return 255;
  }
  return qx::runPacker(argc, argv);
}
