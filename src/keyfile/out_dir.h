// A run's hold on the output directory, and the clean-up of what killed
// runs left there.
#ifndef QX_KEYFILE_OUT_DIR_H_
#define QX_KEYFILE_OUT_DIR_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "keyfile/dir_walk.h"
#include "keyfile/file_system.h"

namespace qx {

/// The run's output directory, by descriptor. Its name is walked once
/// (walkDir: no link of another user's followed) and from then on every
/// key file, temporary file, clean-up and sync goes by the descriptor, so a
/// directory renamed, or swapped for a link, while the run writes changes
/// nothing: the run's key files all go into the directory it opened. Only a
/// directory that is gone (its last name removed) is walked to again, as
/// the first key file walked to it. Everything done there goes through one
/// FileSystem (fs()): the real one, or --check's, which makes nothing.
/// Safe to share between threads.
class OutDir {
 public:
  /// fs must outlive this value.
  explicit OutDir(std::string name, FileSystem& fs = realFileSystem()) : name_(std::move(name)), fs_(fs) {}
  ~OutDir();
  OutDir(const OutDir&) = delete;
  OutDir& operator=(const OutDir&) = delete;

  /// The directory as the run names it (--out-dir).
  const std::string& name() const { return name_; }
  /// What the run's key files, temporaries, clean-up and syncs go through.
  FileSystem& fs() const { return fs_; }
  /// The held descriptor (O_PATH), or -1 while there is none.
  int fd() const { return fd_.load(std::memory_order_acquire); }

  /// The descriptor, walking to the directory first when none is held:
  /// with make, making what is missing (as fs() answers), so *walk carries
  /// a mkdir's failure; -1 when there is no directory, *walk saying why.
  /// With check, a held directory that is gone is let go and walked to
  /// again.
  int open(bool check, DirWalk* walk, bool make = true);

  /// For a file made in fd that met ENOENT: when the directory is gone,
  /// lets it go (the next open walks to the name again) and says so.
  bool lostIfGone(int fd);

 private:
  std::string name_;
  FileSystem& fs_;
  std::mutex mutex_;  // for the walk and the letting go
  std::atomic<int> fd_{-1};
  /// Descriptors let go: still open, since another thread may be using
  /// one; closed with this value.
  std::vector<int> retired_;
};

/// What is said about the output directory at the start of a run, before
/// anything is packed.
struct OutDirStart {
  /// The run must not write there (a link of another user's; with strict,
  /// a directory others can write): the line that says so.
  std::string refusal;
  /// The directory is there, and others can write it: the warning line.
  std::string warning;
};

/// Opens out at a run's start, without making anything (a missing
/// directory is made by the first key file), and judges it: a symbolic
/// link owned by another user than the runner and root anywhere in its
/// name refuses the run; a directory that others can write (group- or
/// world-writable without the sticky bit, or owned by another user than
/// the runner and root) is warned about, or with strict refuses the run.
OutDirStart openOutDirAtStart(OutDir& out, bool strict);

/// Every run holds a shared flock on the output directory while it writes
/// there, for as long as this value lives. A temporary key file in the
/// directory that no run holding the lock can own is a killed run's, so a
/// run that can take the lock exclusively at its start (without waiting)
/// removes those first; with another run writing, it leaves them.
///
/// A directory that is missing at the start has nothing to clean; the run
/// takes the shared lock once the writer has made it (hold). Where the file
/// system has no flock, nothing is removed and the run goes on unlocked.
///
/// No lock is ever waited for: anyone who can open the directory can lock
/// it, and no other user may hold a run. Where even the shared lock cannot
/// be had (another process holds it exclusively for longer than a run's
/// clean-up takes), the run goes on unlocked and without the clean-up.
///
/// Every call goes through fs: with --check's, the clean-up counts what it
/// would remove, removing nothing and holding no lock.
class OutDirLock {
 public:
  /// fs must outlive this value.
  explicit OutDirLock(FileSystem& fs = realFileSystem()) : fs_(fs) {}
  ~OutDirLock();
  OutDirLock(const OutDirLock&) = delete;
  OutDirLock& operator=(const OutDirLock&) = delete;

  /// At the start of a run: cleans the directory dirFd as above, then holds
  /// it shared. Returns the number of temporary files removed; *locked
  /// (when not null) is false when another process holds the directory so
  /// that this run could take no lock.
  size_t cleanAndHold(int dirFd, bool* locked = nullptr);

  /// Holds the directory dirFd shared if this value does not yet; for when
  /// the writer has just made it. Safe to call from several threads.
  void hold(int dirFd);

  /// Whether the value holds the directory open (and locked, where the
  /// file system has flock).
  bool held();

 private:
  FileSystem& fs_;
  std::mutex mutex_;
  int fd_ = -1;                    // under mutex_
  std::atomic<bool> held_{false};  // fd_ is open: hold's way out without the mutex
};

/// The line a run prints on standard error when another process holds its
/// output directory dir locked, with its line break.
std::string lockedOutDirLine(const std::string& dir);

/// The line a run prints on standard error after removing count files (> 0)
/// from dir, with its line break.
std::string removedTempFilesLine(size_t count, const std::string& dir);
/// The same for a check run, of the files its real run would remove.
std::string wouldRemoveTempFilesLine(size_t count, const std::string& dir);

}  // namespace qx

#endif  // QX_KEYFILE_OUT_DIR_H_
