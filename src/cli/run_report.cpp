// The run report: JSON Lines for the systems of a production line.
#include "cli/run_report.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/json_text.h"
#include "keyfile/durable.h"
#include "support/escape.h"

namespace qx {

namespace {

constexpr size_t kSha256Size = 32;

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

std::string hexText(const uint8_t* bytes, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

/// The directory a report path lies in, for its temporary name and its sync.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

/// Writes all of text at fd's end, however the system splits the write.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop forever
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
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

bool RunReport::open(const std::string& path, std::string* error) {
  abandon();
  path_ = path;
  // A directory would refuse only the rename, after the whole run. A
  // symbolic link is fine: the rename replaces it, never following it.
  struct stat st;
  if (path.empty() || path.back() == '/') return fail(EISDIR, error);
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(EISDIR, error);
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // mkostemp creates the file new, with mode 0600: the report names every
  // device of the batch, which is nobody else's business.
  std::string temporary = dir + "." + name + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno, error);
  fd_ = fd;
  temporary_ = std::move(temporary);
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
  if (sync) {
    if (const int err = syncFileData(fd_)) return fail(err, error);
  }
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(errno, error);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errno, error);
  temporary_.clear();
  if (sync) {
    if (const int err = syncDirectory(directoryOf(path_).c_str())) return fail(err, error);
  }
  return true;
}

void RunReport::abandon() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
  fd_ = -1;
  temporary_.clear();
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
  *error = "cannot write report " + escapeControlChars(path_) + ": " + std::strerror(err);
  abandon();
  return false;
}

}  // namespace qx
