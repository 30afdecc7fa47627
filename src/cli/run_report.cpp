// The run report's file: opened by its directory's descriptor, built under
// a temporary name or none, put in place in one step.
#include "cli/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>

#include "cli/error_text.h"
#include "keyfile/durable.h"
#include "keyfile/temp_file.h"
#include "support/escape.h"
#include "support/random_bytes.h"

namespace qx {

namespace {

constexpr char kTempInfix[] = ".report.";
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;
/// How long the signal's thread waits for a line being written: longer only
/// when the write itself is stuck.
constexpr auto kInterruptWait = std::chrono::seconds(3);

/// The directory a report path lies in, opened for the report's files.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// The last part of a report path: the name replaced in its directory.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// "/proc/self/fd/<fd>", through which an anonymous file is linked without
/// privilege.
std::string procPath(int fd) {
  char text[40] = "/proc/self/fd/";
  constexpr size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(text + kPrefix, text + sizeof text - 1, fd).ptr = '\0';
  return text;
}

/// Whether the anonymous file fd can be linked into place when the report
/// is finished: that goes through /proc/self/fd, which may be missing.
bool linkable(int fd) {
  struct stat viaProc, direct;
  return stat(procPath(fd).c_str(), &viaProc) == 0 && fstat(fd, &direct) == 0 && viaProc.st_dev == direct.st_dev &&
         viaProc.st_ino == direct.st_ino;
}

/// Six fresh characters for the temporary name, so that no one can guess it
/// in advance; O_EXCL checks it is new whatever they are.
void randomSuffix(char* suffix) {
  uint8_t bytes[kSuffixLength];
  randomBytes(bytes, sizeof bytes);
  for (size_t i = 0; i < kSuffixLength; ++i) suffix[i] = kSuffixChars[bytes[i] % (sizeof kSuffixChars - 1)];
}

std::string nowUtc() { return rfc3339Utc(static_cast<int64_t>(std::time(nullptr))); }

}  // namespace

RunReport::~RunReport() { abandon(); }

bool RunReport::isOpen() const {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  return fd_ >= 0;
}

std::string RunReport::temporaryPath() const {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  return tempName_.empty() ? std::string() : tempPath_;
}

void RunReport::setFacts(RunFacts facts) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  facts_ = std::move(facts);
}

void RunReport::addDataFile(DataFileFacts file) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  dataFiles_.push_back(std::move(file));
}

ReportCounts RunReport::counts() const {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  return counts_;
}

bool RunReport::open(const std::string& path, TempFileRegistry* tempFiles, std::string* error, bool anonymous,
                     FileSystem& fs) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  abandonLocked();
  fs_ = &fs;
  path_ = path;
  tempFiles_ = tempFiles;
  return openLocked(path, anonymous, error);
}

bool RunReport::openLocked(const std::string& path, bool anonymous, std::string* error) {
  // A directory would refuse only the rename, after the whole run.
  name_ = nameOf(path);
  if (name_.empty() || name_ == "." || name_ == "..") return fail(EISDIR, error);
  const std::string dir = directoryOf(path);
  if (const int err = fs_->openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dirFd_))
    return fail(err, error);
  struct stat st;
  const int looked = fs_->statAt(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (looked == 0) {
    if (S_ISLNK(st.st_mode)) return failWith("is a symbolic link", error);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR, error);
    if (S_ISFIFO(st.st_mode) && st.st_uid != geteuid()) return failWith("is a FIFO of another user", error);
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
      return failWith("is not a regular file", error);
    if (!S_ISREG(st.st_mode)) return openThrough(error);
  } else if (looked != ENOENT) {
    return fail(looked, error);
  }
  // The temporary name must fit the registry, even when it is made only at
  // the end: a report refused then would be the whole run's loss.
  tempPath_ = dir + "/." + name_ + kTempInfix + std::string(kSuffixLength, 'X');
  if (tempPath_.size() >= TempFileRegistry::kNameBytes) return fail(ENAMETOOLONG, error);
  replaces_ = true;
  if (anonymous) {
    int ignored = 0;  // without an anonymous file the report is named from the start
    const int fd = createAnonymousKeyFile(*fs_, dirFd_, &ignored);
    if (fd >= 0 && linkable(fd)) {
      fd_ = fd;
      return true;
    }
    if (fd >= 0) fs_->close(fd);
  }
  int err = 0;
  if (!makeTemporary(false, &err)) return fail(err, error);
  return true;
}

bool RunReport::openThrough(std::string* error) {
  // A device or the runner's own FIFO takes the report as a shell's > would
  // give it; replacing it would put a regular file where it was. Never a
  // link (O_NOFOLLOW), and never a wait for a reader (O_NONBLOCK).
  int fd = -1;
  int err;
  do {
    err = fs_->openAt(dirFd_, name_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, &fd);
  } while (err == EINTR);
  if (err != 0) {
    if (err == ENXIO) return failWith("no reader", error);
    if (err == ELOOP) return failWith("is a symbolic link", error);
    return fail(err, error);
  }
  // What was opened decides: the name may have changed since it was looked at.
  struct stat st;
  const char* refusal = nullptr;
  if (fs_->stat(fd, &st) != 0) {
    refusal = "cannot be examined";
  } else if (S_ISFIFO(st.st_mode) && st.st_uid != geteuid()) {
    refusal = "is a FIFO of another user";
  } else if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    refusal = "is not a regular file";
  }
  if (refusal != nullptr) {
    fs_->close(fd);
    return failWith(refusal, error);
  }
  // From here on a slow reader slows the run, as a pipe on standard output
  // does; a write never fails for being early.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  fs_->close(dirFd_);
  dirFd_ = -1;
  fd_ = fd;
  return true;
}

bool RunReport::makeTemporary(bool linkFd, int* err) {
  const std::string dirPart = directoryOf(path_);
  std::string name = "." + name_ + kTempInfix + std::string(kSuffixLength, 'X');
  char* const suffix = name.data() + name.size() - kSuffixLength;
  // One name a try, registered (relative to the directory's descriptor)
  // before the file exists; another after EEXIST.
  const auto make = [&]() -> int {
    if (linkFd) {
      *err = linkAnonymousFile(*fs_, fd_, dirFd_, name.c_str());
      return *err == 0 ? fd_ : -1;
    }
    int made = -1;
    *err = fs_->openAt(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, &made);
    return made;
  };
  int made = -1;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    randomSuffix(suffix);
    if (tempFiles_ != nullptr) {
      made = tempFiles_->add(make, dirFd_, &name, &slot_, err);
      if (made >= 0) registeredIn_ = tempFiles_;
    } else {
      made = make();
    }
    if (made >= 0 || *err != EEXIST) break;
  }
  if (made < 0) return false;
  tempName_ = name;
  tempPath_ = dirPart + "/" + name;
  if (!linkFd) fd_ = made;
  return true;
}

bool RunReport::openDescriptor(int fd, int err, const std::string& name, std::string* error) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  abandonLocked();
  path_ = name;
  if (fd < 0) return fail(err, error);
  fd_ = fd;
  return true;
}

void RunReport::countLocked(const KeyboxOutcome& keybox) {
  switch (keybox.status) {
    case KeyboxStatus::kWritten:
      ++counts_.written;
      if (keybox.replacesEarlier) ++counts_.replaced;
      return;
    case KeyboxStatus::kSkipped: ++counts_.skipped; return;
    case KeyboxStatus::kFailed: ++counts_.failed; return;
    case KeyboxStatus::kPresent: ++counts_.present; return;
  }
}

bool RunReport::addKeybox(const KeyboxOutcome& keybox, std::string* error) {
  std::string line = reportKeyboxLine(keybox);
  return addKeyboxLine(std::move(line), keybox, error);
}

bool RunReport::addKeyboxLine(std::string line, const KeyboxOutcome& keybox, std::string* error) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  if (!addLineLocked(std::move(line), error)) return false;
  countLocked(keybox);
  return true;
}

bool RunReport::addDataFileError(std::string_view dataFile, std::string_view reason, std::string* error) {
  std::string line = reportDataFileErrorLine(dataFile, reason);
  std::lock_guard<std::timed_mutex> lock(mutex_);
  if (!addLineLocked(std::move(line), error)) return false;
  ++counts_.dataFilesWithErrors;
  return true;
}

bool RunReport::finish(int exitStatus, bool sync, std::string* error) {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  return finishLocked(exitStatus, sync, {}, error);
}

void RunReport::finishInterrupted(int signal, bool sync) {
  // Never unlocked: the process ends by the signal next.
  if (!mutex_.try_lock_for(kInterruptWait)) return;
  if (fd_ < 0) return;
  std::string error;
  finishLocked(128 + signal, sync, signalName(signal), &error);
}

bool RunReport::finishLocked(int exitStatus, bool sync, std::string_view interrupted, std::string* error) {
  if (!addLineLocked(reportClosingLine(counts_, facts_, dataFiles_, exitStatus, nowUtc(), interrupted), error))
    return false;
  struct stat st;
  // Written through, only a regular file (standard output sent to one) has
  // data to sync: a pipe or a terminal has none.
  if (sync && (replaces_ || (fs_->stat(fd_, &st) == 0 && S_ISREG(st.st_mode)))) {
    if (const int err = fs_->syncData(fd_)) return fail(err, error);
  }
  if (replaces_ && tempName_.empty()) {
    // The anonymous file gets a name beside FILE, for the rename.
    int err = 0;
    if (!makeTemporary(true, &err)) return fail(err, error);
  }
  const int fd = fd_;
  fd_ = -1;
  if (const int err = fs_->close(fd)) return fail(err, error);
  if (!replaces_) return true;
  if (const int err = fs_->renameAt(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), 0)) return fail(err, error);
  tempName_.clear();
  if (registeredIn_ != nullptr) registeredIn_->release(slot_);
  registeredIn_ = nullptr;
  slot_ = -1;
  int err = 0;
  if (sync) err = fs_->sync(dirFd_);
  fs_->close(dirFd_);
  dirFd_ = -1;
  replaces_ = false;
  if (err != 0) return fail(err, error);
  return true;
}

void RunReport::abandon() {
  std::lock_guard<std::timed_mutex> lock(mutex_);
  abandonLocked();
}

void RunReport::abandonLocked() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  if (!tempName_.empty() && dirFd_ >= 0) fs_->unlinkAt(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
  if (registeredIn_ != nullptr) registeredIn_->release(slot_);
  registeredIn_ = nullptr;
  slot_ = -1;
  if (dirFd_ >= 0) fs_->close(dirFd_);
  dirFd_ = -1;
  replaces_ = false;
}

bool RunReport::addLineLocked(std::string line, std::string* error) {
  if (fd_ < 0) {
    *error = "cannot write report " + escapeControlChars(path_) + ": the report is not open";
    return false;
  }
  // One write per line, so that a reader following the file never sees a
  // line that is only partly there unless the system splits the write.
  line.push_back('\n');
  if (const int err = fs_->write(fd_, line.data(), line.size())) return fail(err, error);
  return true;
}

bool RunReport::fail(int err, std::string* error) { return failWith(errnoText(err), error); }

bool RunReport::failWith(const char* reason, std::string* error) {
  // A signal's handler may be removing the temporary file: the process is
  // about to end, and the failure may be its doing.
  if (registeredIn_ != nullptr) registeredIn_->holdIfEnding();
  *error = "cannot write report " + escapeControlChars(path_) + ": " + reason;
  abandonLocked();
  return false;
}

}  // namespace qx
