/*
 * Carries out each file operation as a system call and returns 0 or the errno read right after the
 * failure, so callers need not look at errno. The syncs, lock and readAt loop while a signal
 * interrupts them; openAt, close and the calls that change names try once and hand EINTR back.
 */
#include "keyfile/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string_view>

#include "support/write_all.h"

namespace qx {

namespace {

/// 0, or errno: for a call that returns 0 or -1.
int result(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

int RealFileSystem::openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) {
  *fd = openat(dirFd, name, flags, mode);
  return *fd >= 0 ? 0 : errno;
}

int RealFileSystem::writeAt(int fd, const void* data, size_t size) {
  return pwriteAll(fd, static_cast<const uint8_t*>(data), size);
}

int RealFileSystem::write(int fd, const void* data, size_t size) {
  return writeAll(fd, std::string_view(static_cast<const char*>(data), size));
}

int RealFileSystem::syncData(int fd) {
  while (fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int RealFileSystem::sync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The :: is needed, as a plain close would name this member. It is not repeated on EINTR: Linux
// has freed the descriptor by then, and a second close could hit one another thread just opened.
int RealFileSystem::close(int fd) { return result(::close(fd)); }

int RealFileSystem::mkdirAt(int dirFd, const char* name, mode_t mode) { return result(mkdirat(dirFd, name, mode)); }

int RealFileSystem::linkAt(int oldDir, const char* oldName, int newDir, const char* newName, int flags) {
  return result(linkat(oldDir, oldName, newDir, newName, flags));
}

int RealFileSystem::renameAt(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) {
  // renameat2 is kept for calls with flags, so a plain rename works where renameat2 is not
  // supported.
  if (flags == 0) return result(renameat(oldDir, oldName, newDir, newName));
  return result(renameat2(oldDir, oldName, newDir, newName, flags));
}

int RealFileSystem::unlinkAt(int dirFd, const char* name, int flags) { return result(unlinkat(dirFd, name, flags)); }

int RealFileSystem::lock(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return result(rc);
}

// Offset 0 with length 0 covers the file from its start to its end.
int RealFileSystem::startWriteOut(int fd) { return result(sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE)); }

int RealFileSystem::readAt(int fd, void* data, size_t size, off_t offset, size_t* got) {
  ssize_t n;
  do {
    n = pread(fd, data, size, offset);
  } while (n < 0 && errno == EINTR);
  *got = n > 0 ? static_cast<size_t>(n) : 0;
  // One read may return less than asked: 100 bytes wanted at offset 40 of a 60-byte file give 0
  // with *got at 20.
  return n < 0 ? errno : 0;
}

int RealFileSystem::statAt(int dirFd, const char* name, struct stat* st, int flags) {
  return result(fstatat(dirFd, name, st, flags));
}

int RealFileSystem::stat(int fd, struct stat* st) { return result(fstat(fd, st)); }

int RealFileSystem::accessAt(int dirFd, const char* name, int mode, int flags) {
  return result(faccessat(dirFd, name, mode, flags));
}

FileSystem& realFileSystem() {
  static RealFileSystem* const real = new RealFileSystem;
  return *real;
}

}  // namespace qx
