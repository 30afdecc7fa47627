/*
 * Passes file operations on to base_, but fails chosen ones by count, by target name, or once a
 * descriptor or disk limit is reached. openAt records each descriptor it opens, writeAt charges
 * bytes to that record and close drops it. The limits therefore rely on files being opened and
 * closed through this object. mutex_ guards the counters and records, and is released before base_
 * is called.
 */
#include "fault_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

namespace qx::test {

namespace {

// O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; otherwise opening a
// directory would count as a create.
bool makesAFile(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

int FaultFileSystem::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

int FaultFileSystem::openAt(int dirFd, const char* name, int flags, mode_t mode, int* fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    *fd = -1;
    if (plan_.descriptors > 0 && static_cast<int>(open_.size()) >= plan_.descriptors) return failLocked(EMFILE);
    if (makesAFile(flags) && ++creates_ == plan_.nthCreate) return failLocked(plan_.err);
  }
  const int err = base_.openAt(dirFd, name, flags, mode, fd);
  if (err != 0) return err;
  std::lock_guard<std::mutex> lock(mutex_);
  Open& entry = open_[*fd];
  entry = Open{};
  struct stat st;
  if (makesAFile(flags) && fstat(*fd, &st) == 0) {
    entry.dirFd = dirFd;
    entry.inode = st.st_ino;
  }
  return 0;
}

// Adds the bytes charged to other open files to the sizes of regular files found in dirFd. Inodes
// in the table, fd's included, are not counted again from disk, and hard links count once.
size_t FaultFileSystem::usedLocked(int dirFd, int fd) const {
  size_t used = 0;
  std::set<ino_t> seen;  // counted already
  for (const auto& [other, entry] : open_) {
    if (entry.dirFd == -1) continue;
    seen.insert(entry.inode);
    if (other != fd) used += entry.bytes;
  }
  // closedir closes the descriptor it was given, so the scan uses its own and dirFd stays open.
  const int scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scanFd < 0) return used;
  DIR* dir = fdopendir(scanFd);
  if (dir == nullptr) {
    ::close(scanFd);
    return used;
  }
  while (const dirent* e = readdir(dir)) {
    struct stat st;
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (seen.insert(st.st_ino).second) used += static_cast<size_t>(st.st_size);
  }
  closedir(dir);
  return used;
}

int FaultFileSystem::writeAt(int fd, const void* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++writes_ == plan_.nthWrite) return failLocked(plan_.err);
    const auto entry = open_.find(fd);
    if (entry != open_.end() && entry->second.dirFd != -1) {
      // With diskBytes 100 and 70 used by others, a write of 30 passes and 31 fails.
      if (plan_.diskBytes > 0 && usedLocked(entry->second.dirFd, fd) + size > plan_.diskBytes)
        return failLocked(plan_.err);
      entry->second.bytes = size;  // taken now, so that no other write counts the room as free
    }
  }
  const int err = base_.writeAt(fd, data, size);
  if (err != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looks the entry up again, as it may have gone while the lock was released.
    if (const auto entry = open_.find(fd); entry != open_.end()) entry->second.bytes = 0;
  }
  return err;
}

int FaultFileSystem::write(int fd, const void* data, size_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++lines_ == plan_.nthLine) return failLocked(plan_.err);
  }
  return base_.write(fd, data, size);
}

int FaultFileSystem::close(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erased before the real close: afterwards another thread could be given the same number, and
    // its new entry would be lost.
    open_.erase(fd);
  }
  return base_.close(fd);
}

bool FaultFileSystem::nameFails(const char* name) const {
  if (plan_.name.empty()) return false;
  const char* slash = std::strrchr(name, '/');
  // Only the last path component counts: "out/a" matches the name "a".
  return plan_.name == (slash != nullptr ? slash + 1 : name);
}

int FaultFileSystem::linkAt(int oldDir, const char* oldName, int newDir, const char* newName, int flags) {
  if (nameFails(newName)) {
    std::lock_guard<std::mutex> lock(mutex_);
    return failLocked(plan_.err);
  }
  return base_.linkAt(oldDir, oldName, newDir, newName, flags);
}

int FaultFileSystem::renameAt(int oldDir, const char* oldName, int newDir, const char* newName, unsigned flags) {
  if (nameFails(newName)) {
    std::lock_guard<std::mutex> lock(mutex_);
    return failLocked(plan_.err);
  }
  return base_.renameAt(oldDir, oldName, newDir, newName, flags);
}

}  // namespace qx::test
