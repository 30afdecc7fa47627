// What --skip-existing finds at a key file's name before the run writes it.
#ifndef QX_CLI_EXISTING_KEY_FILE_H_
#define QX_CLI_EXISTING_KEY_FILE_H_

#include <cstdint>
#include <string>

#include "keyfile/file_system.h"
#include "keyfile/layout.h"

namespace qx {

/// A name in the output directory as a resumed run finds it: nothing there,
/// a whole key file (its header's record SHA-256 kept), or something else,
/// with what is wrong with it ("is 12 bytes, not a key file's 49580").
struct ExistingKeyFile {
  enum class Kind : uint8_t { kNone, kKeyFile, kNotAKeyFile };
  Kind kind = Kind::kNone;
  uint8_t recordSha256[kSha256Size] = {};
  std::string problem;
};

/// Looks at name relative to the directory dirFd (AT_FDCWD: a path from
/// the working directory): opened without following a link or waiting on a
/// FIFO, examined by its descriptor, its header read and checked (size,
/// magic, header size, CRC). The one place where a resumed run touches a
/// key file from before it. Read through fs, the run's file system.
ExistingKeyFile lookAtExistingKeyFile(int dirFd, const char* name, FileSystem& fs = realFileSystem());

}  // namespace qx

#endif  // QX_CLI_EXISTING_KEY_FILE_H_
