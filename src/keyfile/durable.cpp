#include "keyfile/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

int syncFileData(int fd) {
  // An interrupted call may be repeated; any other failure is the answer,
  // since a second try can report success for data that was lost.
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

namespace {

/// Opens name in dirFd read-only, as fsync takes a directory, and syncs it.
int syncOpened(int dirFd, const char* name) {
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int err = 0;
  while (fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  close(fd);
  return err;
}

}  // namespace

int syncDirectory(const char* dir) { return syncOpened(AT_FDCWD, dir); }

int syncDirectoryAt(int dirFd) { return syncOpened(dirFd, "."); }

}  // namespace qx
