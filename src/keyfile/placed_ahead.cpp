#include "keyfile/placed_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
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
  reserve(slot, dirFd, st, name, "");
  const int err = linkAnonymousFile(fs_, fd, dirFd, name, byDescriptor);
  settle(slot, err == 0);
  return err;
}

int PlacedAheadFiles::exchange(size_t slot, int dirFd, const char* aside, const char* name) {
  if (slot >= capacity_) return EINVAL;
  if (std::strlen(name) >= kNameBytes || std::strlen(aside) >= kNameBytes) return ENAMETOOLONG;
  struct stat st;
  if (const int err = fs_.statAt(dirFd, aside, &st, AT_SYMLINK_NOFOLLOW); err != 0) return err;
  reserve(slot, dirFd, st, name, aside);
  int err = fs_.renameAt(dirFd, aside, dirFd, name, RENAME_EXCHANGE);
  struct stat replaced;
  if (err == 0 && fs_.statAt(dirFd, aside, &replaced, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(replaced.st_mode)) {
    // A directory put there since the writer looked: a rename would have
    // refused it, and so does this.
    fs_.renameAt(dirFd, aside, dirFd, name, RENAME_EXCHANGE);
    err = EISDIR;
  }
  settle(slot, err == 0);
  return err;
}

void PlacedAheadFiles::reserve(size_t slot, int dirFd, const struct stat& st, const char* name, const char* aside) {
  Slot& s = slots_[slot];
  std::unique_lock<std::mutex> lock(mutex_);
  waitIfEndingLocked(lock);
  s.state = State::kLinking;
  s.dirFd = dirFd;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  std::memcpy(s.name, name, std::strlen(name) + 1);
  std::memcpy(s.aside, aside, std::strlen(aside) + 1);
  ++linking_;
}

void PlacedAheadFiles::settle(size_t slot, bool placed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot].state = placed ? State::kPlaced : State::kFree;
    --linking_;
  }
  settled_.notify_all();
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
  if (slot.aside[0] != '\0') {
    fs_.renameAt(slot.dirFd, slot.aside, slot.dirFd, slot.name, RENAME_EXCHANGE);
  } else {
    fs_.unlinkAt(slot.dirFd, slot.name, 0);
  }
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
