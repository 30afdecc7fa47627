#include "keyfile/placed_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qx {

namespace {

/// How long the end waits for counts under way: a report written to a pipe
/// nobody reads holds its count for good, and the run report's own end
/// gives up after as long.
constexpr auto kCountWait = std::chrono::seconds(5);

}  // namespace

PlacedAheadFiles::PlacedAheadFiles(size_t capacity, FileSystem& fs)
    : fs_(fs), slots_(new Slot[capacity]), capacity_(capacity) {}

int PlacedAheadFiles::link(size_t slot, int fd, int dirFd, const char* name, bool byDescriptor) {
  if (slot >= capacity_) return EINVAL;
  if (std::strlen(name) >= kNameBytes) return ENAMETOOLONG;
  // Which file the name is to hold, so that a take-back never removes
  // another one put there since.
  struct stat st;
  if (const int err = fs_.stat(fd, &st); err != 0) return err;
  Slot& s = slots_[slot];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIfEndingLocked(lock);
    if (ending_) return ECANCELED;
    s.state = State::kLinking;
    s.dirFd = dirFd;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    std::memcpy(s.name, name, std::strlen(name) + 1);
    ++linking_;
  }
  const int err = linkAnonymousFile(fs_, fd, dirFd, name, byDescriptor);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.state = err == 0 ? State::kPlaced : State::kFree;
    --linking_;
  }
  settled_.notify_all();
  return err;
}

void PlacedAheadFiles::beginCount(size_t slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIfEndingLocked(lock);
  slots_[slot].state = State::kCounting;
  ++counting_;
}

void PlacedAheadFiles::endCount(size_t slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].state = State::kFree;
    --counting_;
  }
  settled_.notify_all();
}

void PlacedAheadFiles::takeBack(size_t slot) {
  Slot& s = slots_[slot];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIfEndingLocked(lock);
    if (s.state != State::kPlaced) return;
    s.state = State::kTakingBack;
    ++linking_;
  }
  removeName(s);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.state = State::kFree;
    --linking_;
  }
  settled_.notify_all();
}

void PlacedAheadFiles::removeName(const Slot& slot) {
  struct stat st;
  if (fs_.statAt(slot.dirFd, slot.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (st.st_dev != slot.dev || st.st_ino != slot.ino) return;  // not the file placed
  fs_.unlinkAt(slot.dirFd, slot.name, 0);
}

void PlacedAheadFiles::stopForTheEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  ending_ = true;
  // A link under way may put its file in place any moment: it is waited
  // for, so that its name is removed after the file is there.
  settled_.wait(lock, [this] { return linking_ == 0; });
  settled_.wait_for(lock, kCountWait, [this] { return counting_ == 0; });
  lock.release();  // taken again by removeUncountedForTheEnd
}

void PlacedAheadFiles::removeUncountedForTheEnd() {
  // stopForTheEnd left the lock taken, and it stays so: the process ends next.
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].state == State::kPlaced) removeName(slots_[i]);
  }
}

void PlacedAheadFiles::waitIfEndingLocked(std::unique_lock<std::mutex>& lock) {
  // The end keeps the lock from its start, so a thread that comes here
  // after it has begun waits for the process to end.
  if (ending_) settled_.wait(lock, [] { return false; });
}

size_t PlacedAheadFiles::uncounted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (size_t i = 0; i < capacity_; ++i) n += slots_[i].state == State::kPlaced ? 1 : 0;
  return n;
}

}  // namespace qx
