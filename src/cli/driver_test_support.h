// What the packer's driver tests share: the lines of an unreadable data
// file and of the run's settings, and a run in this process with its output
// captured.
#ifndef QX_CLI_DRIVER_TEST_SUPPORT_H_
#define QX_CLI_DRIVER_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "testutil.h"

namespace qx {
namespace {

inline std::string cannotRead(const std::string& path, const std::string& reason) {
  return "Error: cannot read data file " + path + ": " + reason + "\n";
}

inline std::string missing(const std::string& path) { return cannotRead(path, std::strerror(ENOENT)); }

inline std::string summaryLines(const std::string& output, int files) {
  return " Data File Type : KEYBOX \n Output File : " + output + " \n Data File Num : " + std::to_string(files) +
         " \n Total Key Num : 100000 \n";
}

class DriverTest : public ::testing::Test {
 protected:
  struct Captured {
    int32_t result;
    std::string out, err;
  };
  template <typename F>
  Captured capture(F&& f) {
    test::CaptureFd err(2);
    test::CaptureFd out(1);
    Captured c;
    c.result = f();
    c.out = out.finish();
    c.err = err.finish();
    return c;
  }

  test::ScopedTempDir dir;
};

}  // namespace
}  // namespace qx

#endif  // QX_CLI_DRIVER_TEST_SUPPORT_H_
