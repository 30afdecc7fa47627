// Running qxinspect from its tests, and the files they run it on.
#ifndef QX_TESTS_INSPECT_INSPECTOR_COMMAND_H_
#define QX_TESTS_INSPECT_INSPECTOR_COMMAND_H_

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "built_key_file.h"
#include "testutil.h"

namespace qx::test::inspector {

using built::Bytes;

inline std::string inspectorPath() { return QX_INSPECT_PATH; }

inline ProcessResult runInspector(std::vector<std::string> args) {
  args.insert(args.begin(), inspectorPath());
  return runProcess(args);
}

/// Everything a run shows.
inline std::string everything(const ProcessResult& r) {
  return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

/// Writes a key file as the packer leaves one: its owner's alone (0600).
inline void writeBytes(const std::string& path, const Bytes& bytes) {
  writeFile(path, std::string(bytes.begin(), bytes.end()));
  if (chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot chmod " + path);
}

/// Writes a correct key file for each name into dir, named "<id>.kdb".
inline void writeKeyFiles(const std::string& dir, const std::vector<std::string>& ids) {
  std::filesystem::create_directories(dir);
  for (const std::string& id : ids) {
    writeBytes(dir + "/" + id + ".kdb", built::buildKeyFile(id, built::rsaSection(), built::ecSection()).bytes);
  }
}

/// Runs a command line that is a usage error: status 2, nothing on standard
/// output, and on standard error the message, then the usage text.
inline void expectUsageError(const std::vector<std::string>& args, const std::string& message) {
  SCOPED_TRACE(message);
  const ProcessResult r = runInspector(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(message + "\nusage: qxinspect ", 0), 0u) << r.err;
}

}  // namespace qx::test::inspector

#endif  // QX_TESTS_INSPECT_INSPECTOR_COMMAND_H_
