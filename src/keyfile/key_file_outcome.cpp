#include "keyfile/key_file_outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx {

void KeyFileOutcome::clear() {
  printout.clear();
  complete = false;
  path[0] = '\0';
  std::memset(recordSha256, 0, sizeof recordSha256);
  failure.clear();
  error = 0;
}

void failKeyFile(KeyFileOutcome* out, const char* path, int err) {
  char line[kKeyFilePathBytes + 64];
  std::snprintf(line, sizeof line, "%s cannot be wrote. (%d) \n", path, err);
  out->failure = line;
  out->error = err;
  out->printout.add(Stream::kStdout, out->failure);
}

void addDirLine(Printout* out, const char* dir) { out->addf(Stream::kDiag, "path = %s\n", dir); }

const char* nameInDir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int finalNameError(FileSystem& fs, int dirFd, const char* name, bool* exists) {
  if (exists != nullptr) *exists = false;
  struct stat st;
  if (const int err = fs.statAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW); err != 0) return err == ENOENT ? 0 : err;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (exists != nullptr) *exists = true;
  if (!S_ISREG(st.st_mode)) return 0;
  // The kernel's own test of an open for writing: mode bits, ACLs, a
  // read-only file system, an immutable file. (The packer runs with its
  // real ids, so no AT_EACCESS, which older kernels leave to the library.)
  if (const int err = fs.accessAt(dirFd, name, W_OK, 0); err != 0) return err == ENOENT ? 0 : err;  // replaced meanwhile
  return 0;
}

}  // namespace qx
