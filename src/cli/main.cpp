#include "cli/driver.h"

int main(int argc, char** argv) { return qx::runPacker(argc, argv); }
