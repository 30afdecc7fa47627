#include "keyfile/check_file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qx {

int CheckFileSystem::wouldMakeIn(int dirFd) {
  const int err = base_.accessAt(dirFd, ".", W_OK | X_OK, 0);
  return err == 0 ? kWouldBeMade : err;
}

bool CheckFileSystem::taken(int dirFd, const char* name) {
  struct stat st;
  return base_.statAt(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int CheckFileSystem::openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    *fd = -1;
    return wouldMakeIn(dirFd);
  }
  return base_.openAt(dirFd, name, flags, mode, fd);
}

int CheckFileSystem::writeAt(int, const void*, size_t) { return 0; }
int CheckFileSystem::write(int, const void*, size_t) { return 0; }
int CheckFileSystem::syncData(int) { return 0; }
int CheckFileSystem::sync(int) { return 0; }
int CheckFileSystem::startWriteOut(int) { return 0; }

int CheckFileSystem::close(int fd) { return base_.close(fd); }

int CheckFileSystem::mkdirAt(int dirFd, const char*, mode_t) { return wouldMakeIn(dirFd); }

int CheckFileSystem::linkAt(int, const char*, int newDir, const char* newName, int) {
  return taken(newDir, newName) ? EEXIST : 0;
}

int CheckFileSystem::renameAt(int, const char*, int newDir, const char* newName, unsigned flags) {
  return (flags & RENAME_NOREPLACE) != 0 && taken(newDir, newName) ? EEXIST : 0;
}

int CheckFileSystem::unlinkAt(int dirFd, const char* name, int) { return taken(dirFd, name) ? 0 : ENOENT; }

int CheckFileSystem::lock(int fd, int operation) {
  if ((operation & LOCK_EX) == 0) return 0;
  const int err = base_.lock(fd, operation);
  if (err == 0) base_.lock(fd, LOCK_UN);
  return err;
}

int CheckFileSystem::readAt(int fd, void* data, size_t size, off_t offset, size_t* got) {
  return base_.readAt(fd, data, size, offset, got);
}

int CheckFileSystem::statAt(int dirFd, const char* name, struct stat* st, int flags) {
  return base_.statAt(dirFd, name, st, flags);
}

int CheckFileSystem::stat(int fd, struct stat* st) { return base_.stat(fd, st); }

int CheckFileSystem::accessAt(int dirFd, const char* name, int mode, int flags) {
  return base_.accessAt(dirFd, name, mode, flags);
}

}  // namespace qx
