// Key files that workers link into place before the committer counts them,
// and the registry that lets a termination signal take back those it has not.
#ifndef QX_KEYFILE_PLACED_AHEAD_H_
#define QX_KEYFILE_PLACED_AHEAD_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "keyfile/file_system.h"
#include "keyfile/temp_file.h"

namespace qx {

/// The key files of a run that are in place under their names but not yet
/// counted: a worker links a key file whose identifier the run has not met
/// before as soon as it is written, and the committer counts it (prints,
/// tallies, tells the report) later, in input order. Until it has, the file
/// is the run's to take back: a termination signal removes every one not
/// counted, so that a stopped run leaves no key file its report does not
/// count; a run that must redo what the workers wrote ahead (descriptors or
/// disk running short) removes them too.
///
/// One slot per job of the pipeline's ring, named by the job's place in it,
/// so nothing is looked for. As in TempFileRegistry the lock is never held
/// across a system call: the slot is marked under the lock, the link (or
/// the count) is made outside it, the outcome recorded under it again; the
/// end waits for every link and count under way before it looks.
class PlacedAheadFiles {
 public:
  /// Room for a name in the directory: a key file's, "<id>.kdb", of an
  /// identifier of at most 32 bytes. A longer one is the committer's.
  static constexpr size_t kNameBytes = 64;

  /// capacity: the jobs of the ring; the links and removals go through fs
  /// (the run's file system, which must outlive this value).
  explicit PlacedAheadFiles(size_t capacity, FileSystem& fs = realFileSystem());
  PlacedAheadFiles(const PlacedAheadFiles&) = delete;
  PlacedAheadFiles& operator=(const PlacedAheadFiles&) = delete;

  /// For a worker: links the anonymous file fd as name in the directory
  /// dirFd, never replacing a name (linkAnonymousFile), recorded in slot
  /// first. 0 when it is in place (the slot held until counted or taken
  /// back); else the link's errno (EEXIST: the name is taken), ENAMETOOLONG
  /// for a name beyond kNameBytes, with nothing linked and the slot free.
  /// Once the end has begun, never returns.
  int link(size_t slot, int fd, int dirFd, const char* name, bool byDescriptor);
  /// For a worker: puts the key file under the temporary name aside in
  /// place of the file that name holds, by exchanging the two names in one
  /// step (renameat2 RENAME_EXCHANGE), recorded in slot first: aside then
  /// holds the file replaced, for its owner to remove once the key file is
  /// counted, and a take-back exchanges them again. 0 when exchanged, else
  /// the errno (ENOENT: nothing to replace; EINVAL: a file system without
  /// the exchange; EISDIR: a directory, which a rename would refuse),
  /// nothing changed and the slot free.
  int exchange(size_t slot, int dirFd, const char* aside, const char* name);

  /// For the committer, around counting the key file of slot: from
  /// beginCount the end leaves it in place, and waits for endCount before it
  /// finishes the report, so that the report has the file's line whenever
  /// the file stays. Once the end has begun, beginCount never returns (the
  /// process ends first).
  void beginCount(size_t slot);
  void endCount(size_t slot);

  /// Removes the key file of slot from its name, when the name still holds
  /// that very file, and frees the slot: it will not be counted. One that
  /// replaced a file by exchange gives the name back to that file, and is
  /// itself left under the temporary name, for its owner to remove.
  void takeBack(size_t slot);

  /// For the thread that ends the process: no link, count or take-back
  /// starts from here on, and this returns once those under way are over (a
  /// count still not over after a few seconds, held by a report on a stream
  /// nobody reads, is left as it is, its file in place).
  void stopForTheEnd();
  /// Then: removes every key file in place and not counted (or, where it
  /// replaced one, gives the name back to the file replaced, the key file
  /// left under its temporary name for the temporary files' removal). The
  /// lock stays taken: nothing of the run is placed after it.
  void removeUncountedForTheEnd();

  size_t capacity() const { return capacity_; }
  /// Key files in place and not yet counted, for tests.
  size_t uncounted() const;

 private:
  enum class State : unsigned char { kFree, kLinking, kPlaced, kCounting, kTakingBack };
  struct Slot {
    State state = State::kFree;
    int dirFd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    char name[kNameBytes] = {};
    char aside[kNameBytes] = {};  // the temporary name it was exchanged with; "" for a link
  };

  /// Unlinks slot's name (or exchanges it back) where it still holds
  /// slot's file. Outside the lock, or under it at the end.
  void removeName(const Slot& slot);
  /// Marks slot for a placing of name in dirFd, of the file dev/ino:
  /// false once the end has begun (never returns then).
  void reserve(size_t slot, int dirFd, const struct stat& st, const char* name, const char* aside);
  /// The placing of slot is over: placed or not.
  void settle(size_t slot, bool placed);
  /// Never returns once the end has begun.
  void waitIfEndingLocked(std::unique_lock<std::mutex>& lock);

  FileSystem& fs_;
  std::unique_ptr<Slot[]> slots_;
  size_t capacity_;
  size_t linking_ = 0;    // links and take-backs under way, outside the lock
  size_t counting_ = 0;   // counts under way
  bool ending_ = false;   // stopForTheEnd has begun
  mutable std::mutex mutex_;
  std::condition_variable settled_;  // a link or a count under way is over
};

}  // namespace qx

#endif  // QX_KEYFILE_PLACED_AHEAD_H_
