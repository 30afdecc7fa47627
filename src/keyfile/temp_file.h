// The temporary files that key files are built in, and the registry that
// lets a termination signal remove them.
#ifndef QX_KEYFILE_TEMP_FILE_H_
#define QX_KEYFILE_TEMP_FILE_H_

#include <fcntl.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "keyfile/file_system.h"

namespace qx {

/// The temporary files of one run that exist, so that a termination signal
/// can remove them before the process ends: a killed run must not leave
/// hidden files of private keys behind.
///
/// Termination signals are taken on a thread of their own (cli/interrupt),
/// never in a handler, so this is ordinary code under one lock. The lock is
/// never held across a system call: a file's name is put in a slot under the
/// lock before the file exists, the file is made outside it, and the outcome
/// is recorded under it again. Removal waits for every make under way to be
/// recorded before it removes the names, so it sees every file of the run:
/// one made after it started is recorded, then removed; once it has
/// started, no further make is let in. The slots' name buffers are
/// allocated once, so registering allocates nothing.
class TempFileRegistry {
 public:
  /// "out/." + a 32-byte identifier + ".kdb." + 6 characters and the
  /// terminator take 49 bytes; the room is that of a key file's path, for
  /// an output directory named otherwise. Longer names are refused.
  static constexpr size_t kNameBytes = 512;

  /// capacity: the most temporary files the run has at once; removal goes
  /// through fs (the run's file system, which must outlive this value).
  explicit TempFileRegistry(size_t capacity, FileSystem& fs = realFileSystem());
  TempFileRegistry(const TempFileRegistry&) = delete;
  TempFileRegistry& operator=(const TempFileRegistry&) = delete;

  /// With a free slot: *path, relative to the directory dirFd, goes into it
  /// under the lock, then make() creates the file under that name outside
  /// the lock (a descriptor or 0, or -1 with *err), and the slot is kept
  /// (*slot) when make succeeded, freed when it failed. -1 with EMFILE in
  /// *err when every slot is taken, ECANCELED once removeAll has begun (make
  /// is not called then). dirFd (or AT_FDCWD) must stay open while the name
  /// is registered: removal goes by it, so that a directory renamed or
  /// swapped for a link meanwhile changes nothing.
  template <typename Make>
  int add(Make make, int dirFd, const std::string* path, int* slot, int* err) {
    const int reserved = reserve(dirFd, *path, err);
    if (reserved < 0) return -1;
    int made = -1;
    try {
      made = make();
    } catch (...) {
      settle(reserved, false);
      throw;
    }
    settle(reserved, made >= 0);
    if (made >= 0) *slot = reserved;
    return made;
  }
  const char* name(int slot) const;
  /// The file is gone from its temporary name (renamed or removed): the
  /// slot is free again. After removeAll, changes nothing.
  void release(int slot);

  /// Removes every temporary file of the run, once (a second call waits for
  /// the first); no file is created after it (add refuses).
  void removeAll();
  /// removeAll for the thread that ends the process next: from its start
  /// every other thread's add, release or holdIfEnding waits for that end
  /// (it keeps the lock once the names are removed), so nothing of the run
  /// is made or reported after the clean-up.
  void removeAllForTheEnd();

  /// For a step on a registered file that failed (a write, a rename): while
  /// removeAllForTheEnd holds the registry, the failure may be its doing and
  /// the process is about to end, so this waits for that end and nothing is
  /// reported. Otherwise it returns at once.
  void holdIfEnding() const;

  size_t capacity() const { return capacity_; }
  size_t slotsInUse() const;

 private:
  /// A free slot holding path (relative to dirFd), counted as a make under
  /// way; or -1 with the reason in *err.
  int reserve(int dirFd, const std::string& path, int* err);
  /// The make under way in slot is over: the slot is kept when made.
  void settle(int slot, bool made);
  /// Never returns once removeAllForTheEnd has begun; at once otherwise.
  void waitIfEndingLocked(std::unique_lock<std::mutex>& lock) const;
  /// Once every make under way is settled, removes every name (waiting
  /// with lock released meanwhile).
  void removeLocked(std::unique_lock<std::mutex>& lock);
  char* slotName(int slot) const { return names_.get() + static_cast<size_t>(slot) * kNameBytes; }

  size_t capacity_;
  FileSystem& fs_;
  std::unique_ptr<char[]> names_;  // capacity_ buffers of kNameBytes, "" when free
  std::unique_ptr<int[]> dirFds_;  // the directory each name is relative to
  bool ending_ = false;  // removeAll has begun
  size_t making_ = 0;    // slots whose make is under way, outside the lock
  bool removed_ = false;  // removeAll has removed the names
  bool forTheEnd_ = false;  // removeAllForTheEnd has begun
  mutable std::mutex mutex_;
  mutable std::condition_variable settled_;  // a make under way was settled, or the names removed
};

/// A key file's temporary file (or the run report's) from its creation until
/// it has its own name or is removed. It belongs to one writer at a time (a
/// worker, then the committer that names it). It is either named (path, registered) or
/// anonymous (fd, an O_TMPFILE file with no name at all until it is linked
/// into place); an anonymous file that is never placed goes with its
/// descriptor.
struct TemporaryKeyFile {
  TemporaryKeyFile() = default;
  ~TemporaryKeyFile();
  TemporaryKeyFile(TemporaryKeyFile&& other) noexcept;
  TemporaryKeyFile& operator=(const TemporaryKeyFile&) = delete;

  std::string path;                      // .<deviceId>.kdb.XXXXXX in dirFd (or <dir>/... from AT_FDCWD)
  /// What it was made through, and is linked, renamed, removed and closed
  /// through: the run's file system (OutDir::fs), borrowed.
  FileSystem* fs = &realFileSystem();
  /// The directory that path (and the key file's own name) is relative to:
  /// the run's output directory, borrowed, never closed here; AT_FDCWD for
  /// a name given as a path.
  int dirFd = AT_FDCWD;
  bool mayExist = false;                 // made, and not yet renamed or removed
  TempFileRegistry* registry = nullptr;  // where it is registered, if anywhere
  int slot = -1;                         // its slot there while it may exist
  int fd = -1;                           // an anonymous file's descriptor, open until it is placed
  /// Linked by its descriptor (linkat with AT_EMPTY_PATH) rather than
  /// through /proc/self/fd: what AnonymousTempFiles found the kernel allows.
  bool linkByDescriptor = false;
  /// The writer looked at the key file's own name before the write, so a
  /// link that finds the name taken needs no second look.
  bool nameChecked = false;
  /// A descriptor the committer has no more use for, closed by the next
  /// write in this value (or its end) rather than in the committer: the
  /// placed anonymous file's, or one that holds the key file that the
  /// rename replaces, so that the replaced file's data is freed there.
  int retiredFd = -1;
  /// Complete, but as a file system that makes nothing (--check's) answered:
  /// the file would have been made and written, and nothing was. Placing it
  /// only asks whether its name would take it.
  bool predicted = false;
};

/// An anonymous file made ahead of the key file it is to hold, by a worker
/// between keyboxes. Creating an anonymous file can wait on the disk (the
/// new inode's block may be under write-out), and every keybox after the one
/// whose file waits waits with it, since key files take their names in input
/// order; made ahead, the file waits while no keybox's turn hangs on it.
/// Holds the ready file's descriptor and borrows the directory's; made only
/// in a directory where the writer has made an anonymous file already (so
/// out exists and takes them), and never needed: the writer makes its own
/// when none is ready. A directory removed meanwhile has its ready file
/// dropped, so that the writer meets the removal as it would have.
class SpareAnonymousFile {
 public:
  SpareAnonymousFile() = default;
  ~SpareAnonymousFile() { release(); }
  SpareAnonymousFile(const SpareAnonymousFile&) = delete;
  SpareAnonymousFile& operator=(const SpareAnonymousFile&) = delete;

  /// Makes one, unless one is ready or the writer has taken none yet; a
  /// failure is no matter (the writer meets its cause itself, if it lasts).
  void prepare();
  /// For the writer: the ready file, which the caller then owns, when it
  /// was made in the directory dirFd; -1 otherwise. From here on prepare
  /// makes them in dirFd through fs, both of which must stay while this
  /// value has them.
  int take(FileSystem& fs, int dirFd);
  /// Closes the ready file, if any (and it is gone, having no name), and
  /// forgets the directory.
  void release();
  bool ready() const { return fd_ >= 0; }

 private:
  FileSystem* fs_ = nullptr;  // borrowed, with dirFd_
  int fd_ = -1;
  int dirFd_ = -1;  // borrowed: where the writer takes them; -1 until it has taken one
};

/// Creates the temporary file for deviceId's key file in dir: open for
/// writing, mode 0600, under a new name of isTempKeyFileName's shape,
/// registered in registry (when not null) before it exists. O_EXCL and
/// O_NOFOLLOW: never an existing file or a link; another name is tried after
/// EEXIST. Returns the descriptor, or -1 with errno's value in *err when no
/// file was made (EMFILE: the registry is full; kWouldBeMade where fs makes
/// nothing and answers that it would have). Made through fs, which file
/// then keeps.
int createTempKeyFile(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view deviceId,
                      TemporaryKeyFile* file, int* err);
/// The same in the directory named dir (from the working directory), on the
/// real file system.
int createTempKeyFile(TempFileRegistry* registry, std::string_view dir, std::string_view deviceId,
                      TemporaryKeyFile* file, int* err);

/// Whether a run's key files wait for their names as anonymous files. Made
/// with O_TMPFILE in the output directory, a key file has no name until the
/// committer links it into place, so a killed run (even by SIGKILL) leaves
/// nothing of it; and the directory changes once per key file instead of
/// three times (the temporary name's creation, the rename's removal and
/// addition), which is what limits a run's pace in a directory of many
/// files. Where the file system has no O_TMPFILE, or /proc/self/fd is
/// missing, key files are built under named temporary files instead.
///
/// The cheapest link is by the descriptor itself (linkat with AT_EMPTY_PATH),
/// which older kernels allow only with CAP_DAC_READ_SEARCH and newer ones to
/// whoever opened the file; where the kernel refuses it, the link goes
/// through /proc/self/fd, which needs no privilege. Each run finds out once.
class AnonymousTempFiles {
 public:
  /// byDescriptor false: never links by the descriptor, as on a kernel that
  /// refuses it (for tests of that way).
  explicit AnonymousTempFiles(bool byDescriptor = true) : tryDescriptor_(byDescriptor) {}

  /// Decided on the first call, by making an anonymous file in dir and
  /// linking it under a temporary name (registered in registry), by its
  /// descriptor and, where that is refused, through /proc/self/fd; the name
  /// is then removed, all through fs. Later calls give the first answer
  /// (a file system that makes nothing answers no). Thread safe.
  bool usable(FileSystem& fs, int dirFd, TempFileRegistry* registry);
  /// Once usable: whether the files are linked by their descriptors.
  bool linksByDescriptor() const { return byDescriptor_; }

 private:
  const bool tryDescriptor_;
  std::once_flag probed_;
  bool usable_ = false;
  bool byDescriptor_ = false;
};

/// An anonymous file in the directory dirFd for a key file, open for
/// writing, mode 0600, made through fs: its descriptor, or -1 with errno's
/// value (or kWouldBeMade) in *err.
int createAnonymousKeyFile(FileSystem& fs, int dirFd, int* err);
/// The same in the directory named dir (from the working directory), on the
/// real file system.
int createAnonymousKeyFile(const std::string& dir, int* err);

/// Gives the anonymous file fd a temporary name of createTempKeyFile's
/// shape in dir, registered in registry (when not null) before the name
/// exists: for a file that must replace a taken name, which only a rename
/// does in one step. Returns 0, or -1 with errno's value in *err when no name
/// was made. The descriptor stays the caller's. byDescriptor: linked as
/// linkAnonymousFile does with it. Linked through fs, which file then keeps.
int linkTempKeyFile(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view deviceId, int fd,
                    TemporaryKeyFile* file, int* err, bool byDescriptor = false);

/// Links the anonymous file fd under name in the directory dirFd, through
/// /proc/self/fd (which needs no privilege), or by the descriptor itself
/// with byDescriptor: 0, or the errno of the link (EEXIST when the name is
/// taken: linking never replaces). Linked through fs.
int linkAnonymousFile(FileSystem& fs, int fd, int dirFd, const char* name, bool byDescriptor = false);
/// The same for path from the working directory, on the real file system.
inline int linkAnonymousFile(int fd, const char* path, bool byDescriptor = false) {
  return linkAnonymousFile(realFileSystem(), fd, AT_FDCWD, path, byDescriptor);
}

/// Closes file's retiredFd, if any: for a committer that must free now what
/// a placed key file still holds (a replaced file's data, a descriptor).
void closeRetiredFile(TemporaryKeyFile* file);

/// The temporary file is gone from its name (renamed, or removed by the
/// caller): frees its slot.
void forgetTempKeyFile(TemporaryKeyFile* file);

/// Whether a directory entry's name has the shape of a temporary key file:
/// ".<identifier>.kdb." and six letters or digits (the identifier may be
/// empty). Only the run that made it uses such a file; one left behind is
/// of a run that was killed.
bool isTempKeyFileName(std::string_view name);

}  // namespace qx

#endif  // QX_KEYFILE_TEMP_FILE_H_
