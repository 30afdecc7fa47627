// The run report: JSON Lines for the systems of a production line.
#include "cli/run_report.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/error_text.h"
#include "keyfile/durable.h"
#include "keyfile/layout.h"
#include "support/escape.h"
#include "support/hex_text.h"
#include "support/json_text.h"
#include "support/write_all.h"

namespace qx {

namespace {

const char* statusWord(KeyboxStatus status) {
  switch (status) {
    case KeyboxStatus::kWritten: return "written";
    case KeyboxStatus::kSkipped: return "skipped";
    case KeyboxStatus::kFailed: return "failed";
  }
  return "failed";
}

void appendField(std::string* line, const char* name, std::string_view text) {
  line->append(",\"").append(name).append("\":");
  appendJsonString(line, text);
}

void appendNumber(std::string* line, const char* name, long long value) {
  line->append(",\"").append(name).append("\":").append(std::to_string(value));
}

/// The failure texts come as printed lines; the report keeps their text.
std::string_view withoutLineBreak(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

/// The directory a report path lies in, for its temporary name and its sync.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// The last part of a report path: the name its temporary file is made from.
std::string nameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Where path's chain of symbolic links ends: the name a report at path
/// replaces (path itself when it is no link, or nothing is there). A chain
/// the system would not follow (a loop) ends where it stops.
std::string endOfLinks(std::string path) {
  constexpr int kMaxLinks = 40;  // the system's own bound on a chain of links
  for (int links = 0; links < kMaxLinks; ++links) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) break;
    const std::string next(target, static_cast<size_t>(n));
    path = next[0] == '/' ? next : directoryOf(path) + "/" + next;
  }
  return path;
}

/// Whether the anonymous file fd can be linked into place when the report
/// is finished: that goes through /proc/self/fd, which may be missing.
bool linkable(int fd) {
  char procPath[40] = "/proc/self/fd/";
  constexpr size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  *std::to_chars(procPath + kPrefix, procPath + sizeof procPath - 1, fd).ptr = '\0';
  struct stat viaProc, direct;
  return stat(procPath, &viaProc) == 0 && fstat(fd, &direct) == 0 && viaProc.st_dev == direct.st_dev &&
         viaProc.st_ino == direct.st_ino;
}

}  // namespace

std::string reportKeyboxLine(const KeyboxOutcome& keybox) {
  std::string line = "{\"data_file\":";
  appendJsonString(&line, keybox.dataFilePath);
  appendNumber(&line, "index", keybox.index);
  appendField(&line, "device_id", keybox.deviceId);
  appendField(&line, "status", statusWord(keybox.status));
  if (keybox.status == KeyboxStatus::kWritten) {
    appendField(&line, "key_file", keybox.keyFile);
    if (keybox.recordSha256 != nullptr)
      appendField(&line, "record_sha256", hexText(keybox.recordSha256, kSha256Size));
  } else {
    appendField(&line, "reason", withoutLineBreak(keybox.reason));
  }
  line.push_back('}');
  return line;
}

std::string reportDataFileErrorLine(std::string_view dataFile, std::string_view reason) {
  std::string line = "{\"data_file\":";
  appendJsonString(&line, dataFile);
  appendField(&line, "status", "error");
  appendField(&line, "reason", withoutLineBreak(reason));
  line.push_back('}');
  return line;
}

std::string reportClosingLine(const ReportTotals& totals) {
  std::string line = "{\"written\":" + std::to_string(totals.written);
  appendNumber(&line, "skipped", totals.skipped);
  appendNumber(&line, "data_files_with_errors", totals.dataFilesWithErrors);
  appendNumber(&line, "exit_status", totals.exitStatus);
  line.push_back('}');
  return line;
}

RunReport::~RunReport() { abandon(); }

bool RunReport::open(const std::string& path, TempFileRegistry* tempFiles, std::string* error, bool anonymous) {
  abandon();
  path_ = path;
  tempFiles_ = tempFiles;
  // A directory would refuse only the rename, after the whole run.
  if (path.empty() || path.back() == '/') return fail(EISDIR, error);
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(EISDIR, error);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO takes the report as a shell's > would give it;
    // replacing it would put a regular file where the device was.
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return openDescriptor(fd, errno, path, error);
  }
  target_ = endOfLinks(path);
  const std::string dir = directoryOf(target_);
  const std::string name = nameOf(target_);
  // The temporary name must fit the registry, even when it is made only at
  // the end: a report refused then would be the whole run's loss.
  if (dir.size() + name.size() + sizeof "/..report.XXXXXX" > TempFileRegistry::kNameBytes)
    return fail(ENAMETOOLONG, error);
  replaces_ = true;
  if (anonymous) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0 && linkable(fd)) {
      fd_ = fd;
      return true;
    }
    if (fd >= 0) close(fd);
  }
  int err = 0;
  const int fd = createTempReportFile(tempFiles, dir, name, &temporary_, &err);
  if (fd < 0) return fail(err, error);
  fd_ = fd;
  return true;
}

bool RunReport::openDescriptor(int fd, int err, const std::string& name, std::string* error) {
  abandon();
  path_ = name;
  if (fd < 0) return fail(err, error);
  fd_ = fd;
  return true;
}

bool RunReport::addKeybox(const KeyboxOutcome& keybox, std::string* error) {
  return addLine(reportKeyboxLine(keybox), error);
}

bool RunReport::addDataFileError(std::string_view dataFile, std::string_view reason, std::string* error) {
  return addLine(reportDataFileErrorLine(dataFile, reason), error);
}

bool RunReport::finish(const ReportTotals& totals, bool sync, std::string* error) {
  if (!addLine(reportClosingLine(totals), error)) return false;
  struct stat st;
  // Written through, only a regular file (standard output sent to one) has
  // data to sync: a pipe or a terminal has none.
  if (sync && (replaces_ || (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)))) {
    if (const int err = syncFileData(fd_)) return fail(err, error);
  }
  if (replaces_ && !temporary_.mayExist) {
    // The anonymous file gets a name beside its target, for the rename.
    int err = 0;
    if (linkTempReportFile(tempFiles_, directoryOf(target_), nameOf(target_), fd_, &temporary_, &err) != 0)
      return fail(err, error);
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(errno, error);
  if (!replaces_) return true;
  if (std::rename(temporary_.path.c_str(), target_.c_str()) != 0) return fail(errno, error);
  forgetTempKeyFile(&temporary_);
  if (sync) {
    if (const int err = syncDirectory(directoryOf(target_).c_str())) return fail(err, error);
  }
  return true;
}

void RunReport::abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (temporary_.mayExist) unlink(temporary_.path.c_str());
  forgetTempKeyFile(&temporary_);
  replaces_ = false;
}

bool RunReport::addLine(std::string line, std::string* error) {
  if (fd_ < 0) {
    *error = "cannot write report " + escapeControlChars(path_) + ": the report is not open";
    return false;
  }
  // One write per line, so that a reader following the file never sees a
  // line that is only partly there unless the system splits the write.
  line.push_back('\n');
  if (const int err = writeAll(fd_, line)) return fail(err, error);
  return true;
}

bool RunReport::fail(int err, std::string* error) {
  // A signal's handler may be removing the temporary file: the process is
  // about to end, and the failure may be its doing.
  if (tempFiles_ != nullptr && temporary_.mayExist) tempFiles_->holdIfEnding();
  *error = "cannot write report " + escapeControlChars(path_) + ": " + errnoText(err);
  abandon();
  return false;
}

}  // namespace qx
