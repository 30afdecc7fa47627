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

/// A descriptor of the directory dirFd that flock and readdir take.
int openDir(FileSystem& fs, int dirFd) {
  if (dirFd < 0) return -1;
  int fd = -1;
  fs.openAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd);
  return fd;
}

/// How long a run lets another run's clean-up finish before it goes on
/// without a lock: a clean-up reads one directory, and takes milliseconds.
constexpr int kLockTries = 50;
constexpr useconds_t kLockPauseMicros = 20000;

/// The shared lock, without ever waiting on whoever holds the exclusive
/// one: a few tries, for a clean-up of another run to end. Whether held.
bool lockShared(FileSystem& fs, int fd) {
  for (int attempt = 0;; ++attempt) {
    const int err = fs.lock(fd, LOCK_SH | LOCK_NB);
    if (err == 0) return true;
    if (err != EWOULDBLOCK || attempt + 1 >= kLockTries) return false;
    usleep(kLockPauseMicros);
  }
}

/// Removes the temporary key files among dirFd's entries: regular files of
/// the temporary name's shape only (never a link or a directory of that
/// name). Returns how many went (with a file system that makes nothing,
/// how many would).
size_t removeTempFiles(FileSystem& fs, int dirFd) {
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
    if (fs.statAt(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (fs.unlinkAt(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

OutDirLock::~OutDirLock() {
  if (fd_ >= 0) fs_.close(fd_);  // and with it the lock
}

size_t OutDirLock::cleanAndHold(int dirFd, bool* locked) {
  if (locked != nullptr) *locked = true;
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) return 0;
  const int fd = openDir(fs_, dirFd);
  if (fd < 0) return 0;  // missing (made later, with nothing in it), or not a directory
  size_t removed = 0;
  if (const int err = fs_.lock(fd, LOCK_EX | LOCK_NB); err == 0) {
    removed = removeTempFiles(fs_, fd);
    // Not atomic: another run may clean in between, but this one has no
    // temporary file yet.
    if (!lockShared(fs_, fd) && locked != nullptr) *locked = false;
  } else if (err == EWOULDBLOCK) {
    // Another run writes (its files are its own), or cleans; or someone
    // else holds the lock, who must not hold this run.
    if (!lockShared(fs_, fd) && locked != nullptr) *locked = false;
  }
  fd_ = fd;
  held_.store(true);
  return removed;
}

void OutDirLock::hold(int dirFd) {
  if (held_.load()) return;  // every key file after the first
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_ >= 0) return;
  fd_ = openDir(fs_, dirFd);
  if (fd_ < 0) return;
  fs_.lock(fd_, LOCK_SH | LOCK_NB);  // just made: never waited for
  held_.store(true);
}

bool OutDirLock::held() { return held_.load(); }

std::string lockedOutDirLine(const std::string& dir) {
  return "qxpacker: " + escapeControlChars(dir) + " is locked by another process; the run goes on without its clean-up\n";
}

OutDir::~OutDir() {
  if (const int fd = fd_.load(); fd >= 0) fs_.close(fd);
  for (const int fd : retired_) fs_.close(fd);
}

int OutDir::open(bool check, DirWalk* walk, bool make) {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0 && !(check && lostIfGone(fd))) return fd;
  std::lock_guard<std::mutex> guard(mutex_);
  fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;  // another thread walked to it meanwhile
  *walk = walkDir(fs_, name_, make);
  if (walk->fd >= 0) fd_.store(walk->fd, std::memory_order_release);
  return walk->fd;
}

bool OutDir::lostIfGone(int fd) {
  struct stat st;
  if (fs_.stat(fd, &st) != 0 || st.st_nlink != 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  if (fd_.load() == fd) {
    retired_.push_back(fd);
    fd_.store(-1, std::memory_order_release);
  }
  return true;
}

namespace {

/// Whether others than the owner may remove or replace entries of the
/// directory st: group- or world-writable without the sticky bit, or owned
/// by another user than the runner and root.
bool writableByOthers(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

OutDirStart openOutDirAtStart(OutDir& out, bool strict) {
  OutDirStart start;
  const std::string shown = escapeControlChars(out.name());
  DirWalk walk;
  const int fd = out.open(false, &walk, false);
  if (!walk.foreignLink.empty()) {
    start.refusal = "qxpacker: " + escapeControlChars(walk.foreignLink) + " is a link owned by another user\n";
    return start;
  }
  // Missing: made by the first key file, 0755 and the runner's; anything
  // else is met by each key file, as ever.
  struct stat st;
  if (fd < 0 || out.fs().stat(fd, &st) != 0 || !writableByOthers(st)) return start;
  if (strict) {
    start.refusal = "qxpacker: " + shown + " is writable by other users; --strict writes no key files there\n";
  } else {
    start.warning = "Warning: " + shown + " is writable by other users; its key files can be removed or replaced after the run\n";
  }
  return start;
}

namespace {

std::string tempFilesLeft(size_t count, const std::string& dir) {
  return std::to_string(count) + (count == 1 ? " temporary file" : " temporary files") + " left in " +
         escapeControlChars(dir) + " by an interrupted run";
}

}  // namespace

std::string removedTempFilesLine(size_t count, const std::string& dir) {
  return "qxpacker: removed " + tempFilesLeft(count, dir) + "\n";
}

std::string wouldRemoveTempFilesLine(size_t count, const std::string& dir) {
  return "qxpacker: " + tempFilesLeft(count, dir) + " would be removed\n";
}

}  // namespace qx
