#include "keyfile/out_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "keyfile/temp_file.h"
#include "support/escape.h"

namespace qx {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

int openDir(const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int flockRetrying(int fd, int operation) {
  int result;
  do {
    result = flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

/// Removes the temporary key files among dirFd's entries (or, with
/// countOnly, counts those it would remove): regular files of the temporary
/// name's shape only (never a link or a directory of that name). Returns how
/// many went.
size_t removeTempFiles(int dirFd, bool countOnly = false) {
  const int scanFd = dup(dirFd);  // closedir closes the descriptor it is given
  if (scanFd < 0) return 0;
  std::unique_ptr<DIR, DirCloser> scan(fdopendir(scanFd));
  if (!scan) {
    close(scanFd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = readdir(scan.get())) {
    if (!isTempKeyFileName(entry->d_name)) continue;
    struct stat st;
    if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (countOnly || unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

OutDirLock::~OutDirLock() {
  if (fd_ >= 0) close(fd_);  // and with it the lock
}

size_t OutDirLock::cleanAndHold(const std::string& dir) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) return 0;
  const int fd = openDir(dir);
  if (fd < 0) return 0;  // missing (made later, with nothing in it), or not a directory
  size_t removed = 0;
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
    removed = removeTempFiles(fd);
    // Not atomic: another run may clean in between, but this one has no
    // temporary file yet.
    flockRetrying(fd, LOCK_SH);
  } else if (errno == EWOULDBLOCK) {
    flockRetrying(fd, LOCK_SH);  // another run writes: its files are its own
  }
  fd_ = fd;
  held_.store(true);
  return removed;
}

size_t staleTempFiles(const std::string& dir) {
  const int fd = openDir(dir);
  if (fd < 0) return 0;
  size_t stale = 0;
  // Only when no run writes there, as cleanAndHold; the lock goes with the
  // descriptor at once.
  if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) stale = removeTempFiles(fd, true);
  close(fd);
  return stale;
}

void OutDirLock::hold(const std::string& dir) {
  if (held_.load()) return;  // every key file after the first
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) return;
  fd_ = openDir(dir);
  if (fd_ < 0) return;
  flockRetrying(fd_, LOCK_SH);
  held_.store(true);
}

bool OutDirLock::held() { return held_.load(); }

std::string removedTempFilesLine(size_t count, const std::string& dir, bool dryRun) {
  const std::string files = std::to_string(count) + (count == 1 ? " temporary file" : " temporary files") +
                            " left in " + escapeControlChars(dir) + " by an interrupted run";
  return dryRun ? "qxpacker: " + files + " would be removed\n" : "qxpacker: removed " + files + "\n";
}

}  // namespace qx
