// The one way a run reaches the file system for what it makes there: the
// output directory, its key files and their temporaries, the clean-up of a
// killed run's files, and the run report.
#ifndef QX_KEYFILE_FILE_SYSTEM_H_
#define QX_KEYFILE_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace qx {

/// What a call that makes something (a directory, a file, a name) gives
/// where the making would work but nothing was made: the answer of an
/// implementation that only looks (CheckFileSystem, for --check). Never an
/// errno, which are all positive.
inline constexpr int kWouldBeMade = -1;

/// The system calls with which a run makes, writes, names and removes its
/// files, and the looks it takes first, abstract so that --check is the
/// same code with another implementation (CheckFileSystem: nothing made,
/// each making answered with what it would meet) and the tests can make
/// any call fail as a full disk or a spent descriptor table would
/// (tests/fault_file_system.h). One value a run, borrowed by whatever
/// works in the output directory (OutDir::fs) and by the report.
///
/// Every call returns 0 or the errno of its failure and leaves errno alone
/// for no one to read; a descriptor comes back through *fd. Descriptors are
/// the system's, owned by the caller, and closed with close(). A call
/// interrupted by a signal is repeated where the call itself may be
/// (EINTR); a short write is carried on. Thread safe: the calls hold no
/// state of the run.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// openat(dirFd, name, flags, mode): 0 with the descriptor in *fd, else
  /// the errno and *fd = -1. With O_CREAT or O_TMPFILE it makes a file;
  /// kWouldBeMade (and *fd = -1) where only the making's chance is told.
  virtual int openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) = 0;
  /// All size bytes of data at offset 0 of fd and on (pwrite).
  virtual int writeAt(int fd, const void* data, size_t size) = 0;
  /// All size bytes of data at fd's position (write).
  virtual int write(int fd, const void* data, size_t size) = 0;
  /// fdatasync: fd's data on the disk. An interrupted call is repeated;
  /// any other failure is the answer (a second try can report success for
  /// data that was lost).
  virtual int syncData(int fd) = 0;
  /// fsync: fd (a directory opened for reading will do) on the disk.
  virtual int sync(int fd) = 0;
  /// close.
  virtual int close(int fd) = 0;
  /// mkdirat: 0 when made, the errno (EEXIST: there already), or
  /// kWouldBeMade.
  virtual int mkdirAt(int dirFd, const char* name, mode_t mode) = 0;
  /// linkat: newName made for what oldName (or, with AT_EMPTY_PATH, the
  /// descriptor oldDir) is; a link never replaces a name (EEXIST).
  virtual int linkAt(int oldDir, const char* oldName, int newDir, const char* newName, int flags) = 0;
  /// renameat2 (flags 0: renameat), replacing newName in one step unless
  /// RENAME_NOREPLACE says otherwise.
  virtual int renameAt(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) = 0;
  /// unlinkat.
  virtual int unlinkAt(int dirFd, const char* name, int flags) = 0;
  /// flock on fd (always with LOCK_NB from the run: no lock is waited for).
  virtual int lock(int fd, int operation) = 0;
  /// sync_file_range's start of a write-out; only a start, for a later
  /// step not to wait on it.
  virtual int startWriteOut(int fd) = 0;

  // Looking, which makes nothing.
  /// pread of up to size bytes at offset: 0 with the count in *got (0 at
  /// the end), or the errno.
  virtual int readAt(int fd, void* data, size_t size, off_t offset, size_t* got) = 0;
  /// fstatat.
  virtual int statAt(int dirFd, const char* name, struct stat* st, int flags) = 0;
  /// fstat.
  virtual int stat(int fd, struct stat* st) = 0;
  /// faccessat: whether the caller's real ids may do mode to name.
  virtual int accessAt(int dirFd, const char* name, int mode, int flags) = 0;
};

/// The file system itself: each call is the system call it is named for.
class RealFileSystem : public FileSystem {
 public:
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
};

/// The one RealFileSystem, for the values that are handed none (it holds
/// nothing, so one serves every thread and run; never destroyed, so a
/// thread still at work when the process ends has it too).
FileSystem& realFileSystem();

}  // namespace qx

#endif  // QX_KEYFILE_FILE_SYSTEM_H_
