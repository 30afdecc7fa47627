#ifndef QX_TESTS_TEMP_FILE_TESTUTIL_H_
#define QX_TESTS_TEMP_FILE_TESTUTIL_H_

// Helpers for the tests of temporary key files, shared by the keyfile and cli
// tests. Apart from testutil.h because they need the keyfile layer, which the
// tests of the layers below it must not see.

#include <string>

#include "keyfile/temp_file.h"

namespace qx::test {

/// A temporary file that createTempKeyFile made, with its descriptor.
struct MadeTempFile {
  TemporaryKeyFile file;
  int fd = -1;
};

/// createTempKeyFile into *made; false (with *err) when it made no file.
inline bool makeTempFile(TempFileRegistry* registry, const std::string& dir, const std::string& id,
                         MadeTempFile* made, int* err) {
  made->fd = createTempKeyFile(registry, dir, id, &made->file, err);
  return made->fd >= 0;
}

}  // namespace qx::test

#endif  // QX_TESTS_TEMP_FILE_TESTUTIL_H_
