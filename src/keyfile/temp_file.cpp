#include "keyfile/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "keyfile/layout.h"
#include "support/random_bytes.h"

namespace qx {

namespace {

constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;
bool isSuffixChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/// Six fresh characters for a temporary name's tail, from the system's
/// random source, so that no one can guess the names in advance.
void randomSuffix(char* suffix) {
  uint8_t bytes[kSuffixLength];
  randomBytes(bytes, sizeof bytes);
  for (size_t i = 0; i < kSuffixLength; ++i) suffix[i] = kSuffixChars[bytes[i] % (sizeof kSuffixChars - 1)];
}

}  // namespace

TempFileRegistry::TempFileRegistry(size_t capacity, FileSystem& fs)
    : capacity_(capacity), fs_(fs), names_(new char[capacity * kNameBytes]()), dirFds_(new int[capacity]()) {}

int TempFileRegistry::reserve(int dirFd, const std::string& path, int* err) {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIfEndingLocked(lock);
  if (ending_) {
    *err = ECANCELED;
    return -1;
  }
  for (size_t i = 0; i < capacity_; ++i) {
    char* const name = slotName(static_cast<int>(i));
    if (name[0] != '\0') continue;
    // The callers refuse longer names before the file is made.
    std::memcpy(name, path.c_str(), path.size() + 1);
    dirFds_[i] = dirFd;
    ++making_;
    return static_cast<int>(i);
  }
  *err = EMFILE;
  return -1;
}

void TempFileRegistry::settle(int slot, bool made) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The removal waits for this, so the slot is still the maker's.
    if (!made) slotName(slot)[0] = '\0';
    --making_;
  }
  settled_.notify_all();
}

const char* TempFileRegistry::name(int slot) const { return slotName(slot); }

void TempFileRegistry::release(int slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIfEndingLocked(lock);
  slotName(slot)[0] = '\0';
}

size_t TempFileRegistry::slotsInUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t used = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    if (slotName(static_cast<int>(i))[0] != '\0') ++used;
  }
  return used;
}

void TempFileRegistry::removeLocked(std::unique_lock<std::mutex>& lock) {
  if (ending_) {
    settled_.wait(lock, [this] { return removed_; });
    return;
  }
  ending_ = true;
  // A make under way may bring its file into being any moment: wait until
  // each has, or has failed, so that its name is removed after the file is.
  settled_.wait(lock, [this] { return making_ == 0; });
  for (size_t i = 0; i < capacity_; ++i) {
    char* const name = slotName(static_cast<int>(i));
    if (name[0] == '\0') continue;
    fs_.unlinkAt(dirFds_[i], name, 0);  // ENOENT: renamed into place, not yet released
    name[0] = '\0';
  }
  removed_ = true;
  settled_.notify_all();
}

void TempFileRegistry::removeAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  removeLocked(lock);
}

void TempFileRegistry::removeAllForTheEnd() {
  std::unique_lock<std::mutex> lock(mutex_);
  forTheEnd_ = true;
  removeLocked(lock);
  // Never unlocked: the caller ends the process.
  lock.release();
}

void TempFileRegistry::holdIfEnding() const {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIfEndingLocked(lock);
}

void TempFileRegistry::waitIfEndingLocked(std::unique_lock<std::mutex>& lock) const {
  // Once the names are removed the end keeps the lock, so this wait never
  // returns: the process ends first.
  if (forTheEnd_) settled_.wait(lock, [] { return false; });
}

namespace {

/// Makes a file under a new temporary name for deviceId in the directory
/// dirFd, or in dir from it when dir is not empty
/// ("[<dir>/].<deviceId><infix>XXXXXX") with make (which takes the name and
/// returns a descriptor, or -1 with the errno, or kWouldBeMade, in *err),
/// trying another name after EEXIST; with a registry, each name is
/// registered before make tries it, so that removal finds it. Returns
/// make's descriptor, or -1 with the errno in *err.
template <typename Make>
int makeUnderTempName(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view dir,
                      std::string_view deviceId, std::string_view infix, TemporaryKeyFile* file, int* err, Make make) {
  file->fs = &fs;
  file->mayExist = false;
  file->registry = nullptr;
  file->slot = -1;
  file->dirFd = dirFd;
  file->path.assign(dir).append(dir.empty() ? "." : "/.").append(deviceId).append(infix).append(kSuffixLength, 'X');
  if (file->path.size() >= TempFileRegistry::kNameBytes) {
    *err = ENAMETOOLONG;
    return -1;
  }
  char* const suffix = file->path.data() + file->path.size() - kSuffixLength;
  const auto attempt = [&] { return make(file->path.c_str(), err); };
  int fd = -1;
  for (int i = 0; i < kNameAttempts; ++i) {
    randomSuffix(suffix);
    if (registry != nullptr) {
      fd = registry->add(attempt, dirFd, &file->path, &file->slot, err);
      if (fd >= 0) file->registry = registry;
    } else {
      fd = attempt();
    }
    if (fd >= 0 || *err != EEXIST) break;
  }
  file->mayExist = fd >= 0;
  return fd;
}

}  // namespace

TemporaryKeyFile::TemporaryKeyFile(TemporaryKeyFile&& other) noexcept
    : path(std::move(other.path)),
      fs(other.fs),
      dirFd(other.dirFd),
      mayExist(std::exchange(other.mayExist, false)),
      registry(std::exchange(other.registry, nullptr)),
      slot(std::exchange(other.slot, -1)),
      fd(std::exchange(other.fd, -1)),
      linkByDescriptor(other.linkByDescriptor),
      nameChecked(other.nameChecked),
      retiredFd(std::exchange(other.retiredFd, -1)),
      predicted(std::exchange(other.predicted, false)) {}

TemporaryKeyFile::~TemporaryKeyFile() {
  if (fd >= 0) fs->close(fd);
  if (retiredFd >= 0) fs->close(retiredFd);
}

namespace {

int createUnderTempName(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view dir,
                        std::string_view name, std::string_view infix, TemporaryKeyFile* file, int* err) {
  return makeUnderTempName(fs, registry, dirFd, dir, name, infix, file, err, [&fs, dirFd](const char* path, int* e) {
    int fd = -1;
    *e = fs.openAt(dirFd, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &fd);
    return fd;
  });
}

int linkUnderTempName(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view dir,
                      std::string_view name, std::string_view infix, int fd, TemporaryKeyFile* file, int* err,
                      bool byDescriptor = false) {
  const int made = makeUnderTempName(fs, registry, dirFd, dir, name, infix, file, err,
                                     [&fs, fd, dirFd, byDescriptor](const char* path, int* e) {
                                       *e = linkAnonymousFile(fs, fd, dirFd, path, byDescriptor);
                                       return *e == 0 ? fd : -1;
                                     });
  return made >= 0 ? 0 : -1;
}

}  // namespace

int createTempKeyFile(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view deviceId,
                      TemporaryKeyFile* file, int* err) {
  return createUnderTempName(fs, registry, dirFd, "", deviceId, kTempKeyFileInfix, file, err);
}

int createTempKeyFile(TempFileRegistry* registry, std::string_view dir, std::string_view deviceId,
                      TemporaryKeyFile* file, int* err) {
  return createUnderTempName(realFileSystem(), registry, AT_FDCWD, dir, deviceId, kTempKeyFileInfix, file, err);
}

int linkTempKeyFile(FileSystem& fs, TempFileRegistry* registry, int dirFd, std::string_view deviceId, int fd,
                    TemporaryKeyFile* file, int* err, bool byDescriptor) {
  return linkUnderTempName(fs, registry, dirFd, "", deviceId, kTempKeyFileInfix, fd, file, err, byDescriptor);
}

int createAnonymousKeyFile(FileSystem& fs, int dirFd, int* err) {
  int fd = -1;
  *err = fs.openAt(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600, &fd);
  return fd;
}

int createAnonymousKeyFile(const std::string& dir, int* err) {
  int fd = -1;
  *err = realFileSystem().openAt(AT_FDCWD, dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600, &fd);
  return fd;
}

void SpareAnonymousFile::prepare() {
  if (fd_ >= 0 || dirFd_ < 0) return;
  int err = 0;
  fd_ = createAnonymousKeyFile(*fs_, dirFd_, &err);
}

int SpareAnonymousFile::take(FileSystem& fs, int dirFd) {
  if (dirFd_ != dirFd || fs_ != &fs) {
    release();
    fs_ = &fs;
    dirFd_ = dirFd;
    return -1;
  }
  // Removed since (its last link gone): what is ready there goes, the
  // writer meets the removal itself, and the next spare is made in the
  // directory made again by that path. One fstat of a held descriptor, no
  // walk of the path.
  struct stat st;
  if (dirFd_ >= 0 && (fs_->stat(dirFd_, &st) != 0 || st.st_nlink == 0)) release();
  return std::exchange(fd_, -1);
}

void SpareAnonymousFile::release() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = dirFd_ = -1;
  fs_ = nullptr;
}

bool AnonymousTempFiles::usable(FileSystem& fs, int dirFd, TempFileRegistry* registry) {
  std::call_once(probed_, [&] {
    int err = 0;
    const int fd = createAnonymousKeyFile(fs, dirFd, &err);
    if (fd < 0) return;
    TemporaryKeyFile probe;
    probe.fs = &fs;
    probe.fd = fd;
    // Refused by the descriptor (ENOENT where the kernel wants a privilege
    // for it, EPERM or EINVAL where it forbids it), the link goes by /proc.
    bool byDescriptor = tryDescriptor_;
    if (!byDescriptor || linkTempKeyFile(fs, registry, dirFd, "", fd, &probe, &err, true) != 0) {
      byDescriptor = false;
      if (linkTempKeyFile(fs, registry, dirFd, "", fd, &probe, &err) != 0) return;
    }
    usable_ = fs.unlinkAt(dirFd, probe.path.c_str(), 0) == 0;
    byDescriptor_ = byDescriptor;
    forgetTempKeyFile(&probe);
  });
  return usable_;
}

int linkAnonymousFile(FileSystem& fs, int fd, int dirFd, const char* name, bool byDescriptor) {
  if (byDescriptor) return fs.linkAt(fd, "", dirFd, name, AT_EMPTY_PATH);
  char procPath[40];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  return fs.linkAt(AT_FDCWD, procPath, dirFd, name, AT_SYMLINK_FOLLOW);
}

void closeRetiredFile(TemporaryKeyFile* file) {
  if (file->retiredFd >= 0) file->fs->close(std::exchange(file->retiredFd, -1));
}

void forgetTempKeyFile(TemporaryKeyFile* file) {
  if (file->registry != nullptr && file->slot >= 0) file->registry->release(file->slot);
  file->registry = nullptr;
  file->slot = -1;
  file->mayExist = false;
}

bool isTempKeyFileName(std::string_view name) {
  constexpr size_t kTail = sizeof kTempKeyFileInfix - 1 + kSuffixLength;  // ".kdb.XXXXXX"
  if (name.size() < 1 + kTail || name[0] != '.') return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (tail.substr(0, sizeof kTempKeyFileInfix - 1) != kTempKeyFileInfix) return false;
  for (char c : tail.substr(sizeof kTempKeyFileInfix - 1)) {
    if (!isSuffixChar(c)) return false;
  }
  return true;
}

}  // namespace qx
