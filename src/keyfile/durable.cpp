#include "keyfile/durable.h"

#include <fcntl.h>

#include <cerrno>

namespace qx {

namespace {

/// Opens name in dirFd read-only, as fsync takes a directory, and syncs it.
int syncOpened(FileSystem& fs, int dirFd, const char* name) {
  int fd = -1;
  int err;
  do {
    err = fs.openAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd);
  } while (err == EINTR);
  if (err != 0) return err;
  err = fs.sync(fd);
  fs.close(fd);
  return err;
}

}  // namespace

int syncDirectory(FileSystem& fs, const char* dir) { return syncOpened(fs, AT_FDCWD, dir); }

int syncDirectoryAt(FileSystem& fs, int dirFd) { return syncOpened(fs, dirFd, "."); }

}  // namespace qx
