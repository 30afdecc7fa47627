// The file system of a --check run: everything is looked at, nothing made.
#ifndef QX_KEYFILE_CHECK_FILE_SYSTEM_H_
#define QX_KEYFILE_CHECK_FILE_SYSTEM_H_

#include "keyfile/file_system.h"

namespace qx {

/// What --check runs the packer's own code on: the looks go to the file
/// system underneath, and every call that would make, name, remove, write
/// or lock something makes nothing and answers what the making would meet,
/// so that a check run says what its real run will (the same lines, the
/// same key files refused, the same directory that cannot be made).
///
/// - A directory or file made (mkdirat, openat with O_CREAT or O_TMPFILE):
///   kWouldBeMade where the directory it goes in may be written and
///   searched by the runner, else the errno that refusal gives.
/// - A name made by a link: EEXIST where the name is taken, as the link
///   would meet; a rename without RENAME_NOREPLACE replaces, so 0; with
///   it, EEXIST for a taken name. A removal: 0 where the name is there.
/// - A write, a sync, the start of a write-out: 0 (there is no file).
/// - A lock: an exclusive one is tried and let go at once (the clean-up
///   counts what it would remove only where no run writes), a shared one
///   is not taken (a check holds no place among the runs).
///
/// A full disk or quota cannot be told beforehand, so a check never
/// predicts one.
class CheckFileSystem : public FileSystem {
 public:
  /// Looks through base, which must outlive this value.
  explicit CheckFileSystem(FileSystem& base) : base_(base) {}

  int openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) override;
  int writeAt(int fd, const void* data, size_t size) override;
  int write(int fd, const void* data, size_t size) override;
  int syncData(int fd) override;
  int sync(int fd) override;
  int close(int fd) override;
  int mkdirAt(int dirFd, const char* name, mode_t mode) override;
  int linkAt(int oldDir, const char* oldName, int newDir, const char* newName, int flags) override;
  int renameAt(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) override;
  int unlinkAt(int dirFd, const char* name, int flags) override;
  int lock(int fd, int operation) override;
  int startWriteOut(int fd) override;
  int readAt(int fd, void* data, size_t size, off_t offset, size_t* got) override;
  int statAt(int dirFd, const char* name, struct stat* st, int flags) override;
  int stat(int fd, struct stat* st) override;
  int accessAt(int dirFd, const char* name, int mode, int flags) override;

 private:
  /// kWouldBeMade where the runner may add entries to dirFd, else the errno.
  int wouldMakeIn(int dirFd);
  /// Whether name is taken in dirFd (a link there counts, never followed).
  bool taken(int dirFd, const char* name);

  FileSystem& base_;
};

}  // namespace qx

#endif  // QX_KEYFILE_CHECK_FILE_SYSTEM_H_
