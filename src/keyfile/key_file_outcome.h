// What writing one key file came to, and the name it is to have.
#ifndef QX_KEYFILE_KEY_FILE_OUTCOME_H_
#define QX_KEYFILE_KEY_FILE_OUTCOME_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "keyfile/file_system.h"
#include "keyfile/record_digest.h"
#include "keyfile/temp_file.h"
#include "support/printout.h"

namespace qx {

/// Room for a key file's path and its temporary name: the output directory,
/// a 32-byte identifier and the suffixes.
inline constexpr size_t kKeyFilePathBytes = TempFileRegistry::kNameBytes;

/// What writeKeyFile did for one key file.
struct KeyFileOutcome {
  Printout printout;                  // its lines: "file:", "path = ", the header's, or the failure
  bool complete = false;              // the temporary file holds the whole key file
  char path[kKeyFilePathBytes] = {};  // the key file's own name, out/<id>.kdb
  uint8_t recordSha256[kSha256Size] = {};
  std::string failure;                // the failure line as printed; empty when none
  int error = 0;                      // the errno of that failure; 0 when none or when it has none

  void clear();
};

/// Records in *out that the key file at path was not written, for the
/// reason err: "%s cannot be wrote. (%d) \n" on standard output.
void failKeyFile(KeyFileOutcome* out, const char* path, int err);

/// The diagnostic line that names the output directory dir, "path = <dir>",
/// as makeDir gives it whether or not it has anything to make.
void addDirLine(Printout* out, const char* dir);

/// The key file's own name in its directory: path's last component.
const char* nameInDir(const char* path);

/// Whether opening name in dirFd for writing would work, without opening it
/// at all (a watcher of written files must see nothing) and without
/// creating or changing a thing: 0, or the errno such an open would give. A
/// name that does not exist is fine (the key file is new), and so are a
/// symbolic link and a special file: the rename replaces them, never
/// following or writing through them. *exists (when not null) tells whether
/// the name was there to be replaced. Looked at through fs.
int finalNameError(FileSystem& fs, int dirFd, const char* name, bool* exists = nullptr);

}  // namespace qx

#endif  // QX_KEYFILE_KEY_FILE_OUTCOME_H_
