// A run's hold on the output directory, and the clean-up of what killed
// runs left there.
#ifndef QX_KEYFILE_OUT_DIR_H_
#define QX_KEYFILE_OUT_DIR_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

namespace qx {

/// Every run holds a shared flock on the output directory while it writes
/// there, for as long as this value lives. A temporary key file in the
/// directory that no run holding the lock can own is a killed run's, so a
/// run that can take the lock exclusively at its start (without waiting)
/// removes those first; with another run writing, it leaves them.
///
/// A directory that is missing at the start has nothing to clean; the run
/// takes the shared lock once the writer has made it (hold). Where the file
/// system has no flock, nothing is removed and the run goes on unlocked.
class OutDirLock {
 public:
  OutDirLock() = default;
  ~OutDirLock();
  OutDirLock(const OutDirLock&) = delete;
  OutDirLock& operator=(const OutDirLock&) = delete;

  /// At the start of a run: cleans dir as above, then holds it shared.
  /// Returns the number of temporary files removed.
  size_t cleanAndHold(const std::string& dir);

  /// Holds dir shared if this value does not yet; for when the writer has
  /// just made it. Safe to call from several threads.
  void hold(const std::string& dir);

  /// Whether the value holds the directory open (and locked, where the
  /// file system has flock).
  bool held();

 private:
  std::mutex mutex_;
  int fd_ = -1;                    // under mutex_
  std::atomic<bool> held_{false};  // fd_ is open: hold's way out without the mutex
};

/// How many temporary files cleanAndHold would remove from dir now, for a
/// dry run: it removes, holds and changes nothing (the exclusive lock is
/// only tried, and let go at once).
size_t staleTempFiles(const std::string& dir);

/// The line a run prints on standard error after removing count files (> 0)
/// from dir, or a dry run for the files it would remove, with its line break.
std::string removedTempFilesLine(size_t count, const std::string& dir, bool dryRun = false);

}  // namespace qx

#endif  // QX_KEYFILE_OUT_DIR_H_
