#ifndef QX_TESTS_FAULT_FILE_SYSTEM_H_
#define QX_TESTS_FAULT_FILE_SYSTEM_H_

// A file system for the tests that runs out: of disk, of quota, of
// descriptors, at a chosen call or a chosen name, without root and without
// a small mount. It wraps the real one, so whatever it lets through is done.

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "keyfile/file_system.h"

namespace qx::test {

/// What a FaultFileSystem makes fail. The faults that run out (the disk,
/// the descriptors, a name) last: every later call meets them too, as on a
/// machine. The one-call faults (nthCreate, nthWrite, nthLine) happen once.
struct FaultPlan {
  int err = ENOSPC;  ///< what the disk, the name and the one-call faults give (ENOSPC, EDQUOT)
  /// A disk of so many bytes (0: no limit): a key file's write fails while
  /// the regular files in its directory and the anonymous files still
  /// unnamed, with it, would take more. A file removed, replaced or closed
  /// unnamed gives its room back.
  size_t diskBytes = 0;
  /// A descriptor table of so many (0: no limit): opening or creating
  /// fails with EMFILE while as many descriptors opened through this value
  /// are open.
  int descriptors = 0;
  /// Every link or rename onto this name fails (empty: none).
  std::string name = {};
  int nthCreate = 0;  ///< the nth file made (openat with O_CREAT or O_TMPFILE, from 1) fails
  int nthWrite = 0;   ///< the nth write of a key file's bytes (pwrite, from 1) fails
  int nthLine = 0;    ///< the nth write at a file's position (write: a report's line, from 1) fails
};

/// The real file system with the faults of a FaultPlan. Thread safe: one
/// lock over the bookkeeping (and the disk's count), never over a call of
/// the base.
class FaultFileSystem : public FileSystem {
 public:
  explicit FaultFileSystem(FaultPlan plan, FileSystem& base = realFileSystem()) : plan_(std::move(plan)), base_(base) {}

  /// How many calls failed by the plan.
  int faults() const;

  int openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) override;
  int writeAt(int fd, const void* data, size_t size) override;
  int write(int fd, const void* data, size_t size) override;
  int syncData(int fd) override { return base_.syncData(fd); }
  int sync(int fd) override { return base_.sync(fd); }
  int close(int fd) override;
  int mkdirAt(int dirFd, const char* name, mode_t mode) override { return base_.mkdirAt(dirFd, name, mode); }
  int linkAt(int oldDir, const char* oldName, int newDir, const char* newName, int flags) override;
  int renameAt(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) override;
  int unlinkAt(int dirFd, const char* name, int flags) override { return base_.unlinkAt(dirFd, name, flags); }
  int lock(int fd, int operation) override { return base_.lock(fd, operation); }
  int startWriteOut(int fd) override { return base_.startWriteOut(fd); }
  int readAt(int fd, void* data, size_t size, off_t offset, size_t* got) override {
    return base_.readAt(fd, data, size, offset, got);
  }
  int statAt(int dirFd, const char* name, struct stat* st, int flags) override {
    return base_.statAt(dirFd, name, st, flags);
  }
  int stat(int fd, struct stat* st) override { return base_.stat(fd, st); }
  int accessAt(int dirFd, const char* name, int mode, int flags) override {
    return base_.accessAt(dirFd, name, mode, flags);
  }

 private:
  /// A descriptor opened through this value.
  struct Open {
    int dirFd = -1;    // the directory a file was made in; -1 for anything else
    ino_t inode = 0;   // that file's
    size_t bytes = 0;  // written to it, or being written
  };
  /// The bytes the disk of dirFd holds but for the file fd: the files made
  /// through this value that are open (named or not, as much as is written
  /// or being written to each), and the other regular files named in dirFd
  /// (each once). Under mutex_.
  size_t usedLocked(int dirFd, int fd) const;
  /// Whether a link or rename onto name meets the plan's name.
  bool nameFails(const char* name) const;
  int failLocked(int err) {
    ++faults_;
    return err;
  }

  const FaultPlan plan_;
  FileSystem& base_;
  mutable std::mutex mutex_;
  std::map<int, Open> open_;  // under mutex_
  int creates_ = 0;           // under mutex_
  int writes_ = 0;            // under mutex_
  int lines_ = 0;             // under mutex_
  int faults_ = 0;            // under mutex_
};

}  // namespace qx::test

#endif  // QX_TESTS_FAULT_FILE_SYSTEM_H_
