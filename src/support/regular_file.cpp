#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx {

int openRegularFile(const char* path, std::string* error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect
  // on reading a regular file, so it stays set.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

bool isStreamMode(mode_t mode) { return S_ISFIFO(mode) || S_ISCHR(mode); }

int openRegularFileOrStream(const char* path, bool* stream, std::string* error) {
  *stream = false;
  // A FIFO is opened blocking, so that it waits for its writer; anything
  // else without waiting, as openRegularFile does.
  struct stat st;
  const bool known = stat(path, &st) == 0;
  const bool streamLike = known && isStreamMode(st.st_mode);
  // A socket cannot be opened at all, nor is a block device a data file.
  if (known && (S_ISSOCK(st.st_mode) || S_ISBLK(st.st_mode))) {
    *error = "not a regular file";
    return -1;
  }
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | (streamLike ? 0 : O_NONBLOCK));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (S_ISREG(st.st_mode)) return fd;
  if (isStreamMode(st.st_mode)) {
    // Changed into a stream after the stat: its reads must wait, not fail.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || ((flags & O_NONBLOCK) != 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
      *error = std::strerror(errno);
      close(fd);
      return -1;
    }
    *stream = true;
    return fd;
  }
  *error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
  close(fd);
  return -1;
}

int openStandardInput(std::string* error) {
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = std::strerror(EISDIR);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qx
