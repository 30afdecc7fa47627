// What a run learns about its output directory while it writes.
#ifndef QX_KEYFILE_OUT_DIR_FACTS_H_
#define QX_KEYFILE_OUT_DIR_FACTS_H_

#include <atomic>

namespace qx {

/// What a run has learnt about its output directory while it writes, shared
/// by its workers and its committer so that no key file pays to find it out
/// again: that the directory is there (made or found by an earlier key file
/// of the run), and whether key files of the run have found their names
/// taken (a run over an earlier run's key files). Until one has, the link
/// into place is what finds a name taken, and looks at it then; from then on
/// each key file's name is looked at before its write, and the file it is to
/// replace is held open, so that the replaced file's data is freed when that
/// hold is closed, not in the committer's rename. Both are hints: a
/// directory removed meanwhile is made again, and a name taken unexpectedly
/// is still found by the link.
class OutDirFacts {
 public:
  bool made() const { return made_.load(std::memory_order_relaxed); }
  void setMade(bool made) { made_.store(made, std::memory_order_relaxed); }
  bool namesTaken() const { return namesTaken_.load(std::memory_order_relaxed); }
  void sawTakenName() { namesTaken_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> made_{false};
  std::atomic<bool> namesTaken_{false};
};

}  // namespace qx

#endif  // QX_KEYFILE_OUT_DIR_FACTS_H_
