#include "keyfile/temp_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "keyfile/layout.h"

namespace qx {

namespace {

constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;
// A run report's: never a key file's shape, so the clean-up of out leaves it.
constexpr char kReportInfix[] = ".report.";
constexpr int kNameAttempts = 100;
constexpr int kClaimPasses = 64;

/// How long removeAll waits for another thread's open (a local open takes
/// microseconds; the bound keeps a hung file system from holding the end).
constexpr int kMaxWaits = 2000;
constexpr long kWaitNanos = 1000000;

uint64_t currentThread() { return static_cast<uint64_t>(gettid()); }

bool isSuffixChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/// Six fresh characters for a temporary name's tail, from the system's
/// random source, so that no one can guess the names in advance.
void randomSuffix(char* suffix) {
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No random source yet (early at boot): the name only has to be new,
    // which O_EXCL checks.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(now.tv_sec);
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(mix >> 56);
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
    }
  }
  for (size_t i = 0; i < kSuffixLength; ++i) suffix[i] = kSuffixChars[bytes[i] % (sizeof kSuffixChars - 1)];
}

[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

}  // namespace

TempFileRegistry::TempFileRegistry(size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {}

int TempFileRegistry::claim() {
  const uint64_t self = currentThread() << kStateBits;
  // One pass can miss a slot that another thread frees behind it while it
  // takes the next one; a few passes cannot, short of a full registry.
  for (int pass = 0; pass < kClaimPasses; ++pass) {
    const size_t start = nextClaim_.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = 0; k < capacity_; ++k) {
      const size_t i = (start + k) % capacity_;
      uint64_t expected = kFree;
      if (slots_[i].word.compare_exchange_strong(expected, self | kNaming, std::memory_order_acquire)) {
        return static_cast<int>(i);
      }
    }
    sched_yield();
  }
  // Every slot taken: by the run, or by removeAll, whose end is near.
  if (ending_.load()) waitForTheEnd();
  return -1;
}

void TempFileRegistry::creating(int slot) {
  std::atomic<uint64_t>& word = slots_[static_cast<size_t>(slot)].word;
  // Both sides store then load, sequentially consistent: either removeAll
  // sees this slot creating and waits for the open, or this sees the end.
  word.store((currentThread() << kStateBits) | kCreating);
  if (ending_.load()) {
    word.store(kFree);
    waitForTheEnd();
  }
}

void TempFileRegistry::moveTo(int slot, State state, bool keepOwner) {
  std::atomic<uint64_t>& word = slots_[static_cast<size_t>(slot)].word;
  uint64_t current = word.load();
  // removeAll may have taken the slot meanwhile; it then stays taken.
  while ((current & kStateMask) != kTaken &&
         !word.compare_exchange_weak(current, (keepOwner ? current & ~kStateMask : 0) | state)) {
  }
}

void TempFileRegistry::created(int slot) { moveTo(slot, kLive, true); }

void TempFileRegistry::renaming(int slot) { moveTo(slot, kNaming, true); }

void TempFileRegistry::release(int slot) { moveTo(slot, kFree, false); }

void TempFileRegistry::holdIfEnding() const {
  if (ending_.load()) waitForTheEnd();
}

size_t TempFileRegistry::slotsInUse() const {
  size_t used = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    const uint64_t state = slots_[i].word.load() & kStateMask;
    if (state != kFree && state != kTaken) ++used;
  }
  return used;
}

void TempFileRegistry::removeOne(Slot& slot, uint64_t self) {
  for (int waits = 0;; ++waits) {
    uint64_t current = slot.word.load();
    const uint64_t state = current & kStateMask;
    const bool mine = (current >> kStateBits) == self;
    if (state == kFree || state == kTaken) return;
    // Live: the file may exist. Creating in this very thread: the handler
    // interrupted the open, which may or may not have made the file. After
    // a bounded wait, another thread's open counts as done.
    const bool removable = state == kLive || (state == kCreating && (mine || waits >= kMaxWaits));
    if (removable || (state == kNaming && (mine || waits >= kMaxWaits))) {
      if (!slot.word.compare_exchange_strong(current, kTaken)) continue;
      if (removable) unlink(slot.name);  // ENOENT: renamed or never made
      return;
    }
    // Another thread is naming or creating: it is a step from live, or
    // from seeing the end and letting the slot go.
    const timespec pause = {0, kWaitNanos};
    nanosleep(&pause, nullptr);
  }
}

void TempFileRegistry::removeAll() {
  const int savedErrno = errno;
  if (ending_.exchange(true)) {
    // Under way in another thread (a second signal): the caller is about to
    // end the process, so it must wait until every file is gone.
    for (int waits = 0; !removed_.load() && waits < kMaxWaits; ++waits) {
      const timespec pause = {0, kWaitNanos};
      nanosleep(&pause, nullptr);
    }
  } else {
    const uint64_t self = currentThread();
    for (size_t i = 0; i < capacity_; ++i) removeOne(slots_[i], self);
    removed_.store(true);
  }
  errno = savedErrno;
}

namespace {

/// Makes a file under a new temporary name for deviceId in dir
/// ("<dir>/.<deviceId><infix>XXXXXX") with make (which returns a descriptor,
/// or -1 with errno set), registering the name before the file exists and
/// trying another name after EEXIST. Returns make's descriptor, or -1 with
/// the errno in *err.
template <typename Make>
int makeUnderTempName(TempFileRegistry* registry, std::string_view dir, std::string_view deviceId,
                      std::string_view infix, TemporaryKeyFile* file, int* err, Make make) {
  file->mayExist = false;
  file->registry = nullptr;
  file->slot = -1;
  file->path.assign(dir).append("/.").append(deviceId).append(infix).append(kSuffixLength, 'X');
  if (file->path.size() >= TempFileRegistry::kNameBytes) {
    *err = ENAMETOOLONG;
    return -1;
  }
  if (registry != nullptr) {
    file->slot = registry->claim();
    if (file->slot < 0) {
      *err = EMFILE;
      return -1;
    }
    file->registry = registry;
  }
  char* const suffix = file->path.data() + file->path.size() - kSuffixLength;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    randomSuffix(suffix);
    if (registry != nullptr) {
      std::memcpy(registry->nameBuffer(file->slot), file->path.c_str(), file->path.size() + 1);
      registry->creating(file->slot);
    }
    fd = make(file->path.c_str());
    *err = errno;
    if (registry != nullptr) registry->created(file->slot);
    if (fd >= 0) {
      file->mayExist = true;
      return fd;
    }
    if (*err != EEXIST) break;
    if (registry != nullptr) registry->renaming(file->slot);
  }
  forgetTempKeyFile(file);
  return -1;
}

}  // namespace

TemporaryKeyFile::TemporaryKeyFile(TemporaryKeyFile&& other) noexcept
    : path(std::move(other.path)),
      mayExist(std::exchange(other.mayExist, false)),
      registry(std::exchange(other.registry, nullptr)),
      slot(std::exchange(other.slot, -1)),
      fd(std::exchange(other.fd, -1)) {}

TemporaryKeyFile::~TemporaryKeyFile() {
  if (fd >= 0) close(fd);
}

namespace {

int createUnderTempName(TempFileRegistry* registry, std::string_view dir, std::string_view name,
                        std::string_view infix, TemporaryKeyFile* file, int* err) {
  return makeUnderTempName(registry, dir, name, infix, file, err, [](const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
}

int linkUnderTempName(TempFileRegistry* registry, std::string_view dir, std::string_view name,
                      std::string_view infix, int fd, TemporaryKeyFile* file, int* err) {
  const int made = makeUnderTempName(registry, dir, name, infix, file, err, [fd](const char* path) {
    const int linkErr = linkAnonymousFile(fd, path);
    errno = linkErr;
    return linkErr == 0 ? fd : -1;
  });
  return made >= 0 ? 0 : -1;
}

}  // namespace

int createTempKeyFile(TempFileRegistry* registry, std::string_view dir, std::string_view deviceId,
                      TemporaryKeyFile* file, int* err) {
  return createUnderTempName(registry, dir, deviceId, kTempKeyFileInfix, file, err);
}

int linkTempKeyFile(TempFileRegistry* registry, std::string_view dir, std::string_view deviceId, int fd,
                    TemporaryKeyFile* file, int* err) {
  return linkUnderTempName(registry, dir, deviceId, kTempKeyFileInfix, fd, file, err);
}

int createTempReportFile(TempFileRegistry* registry, std::string_view dir, std::string_view name,
                         TemporaryKeyFile* file, int* err) {
  return createUnderTempName(registry, dir, name, kReportInfix, file, err);
}

int linkTempReportFile(TempFileRegistry* registry, std::string_view dir, std::string_view name, int fd,
                       TemporaryKeyFile* file, int* err) {
  return linkUnderTempName(registry, dir, name, kReportInfix, fd, file, err);
}

int createAnonymousKeyFile(const std::string& dir, int* err) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  *err = errno;
  return fd;
}

bool AnonymousTempFiles::usable(const std::string& dir, TempFileRegistry* registry) {
  std::call_once(probed_, [&] {
    int err = 0;
    const int fd = createAnonymousKeyFile(dir, &err);
    if (fd < 0) return;
    TemporaryKeyFile probe;
    probe.fd = fd;
    if (linkTempKeyFile(registry, dir, "", fd, &probe, &err) != 0) return;
    usable_ = unlink(probe.path.c_str()) == 0;
    forgetTempKeyFile(&probe);
  });
  return usable_;
}

int linkAnonymousFile(int fd, const char* path) {
  char procPath[40];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, procPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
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
