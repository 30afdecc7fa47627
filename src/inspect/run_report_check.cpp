#include "inspect/run_report_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>
#include <nlohmann/json.hpp>

#include "support/escape.h"
#include "support/fd_closer.h"

namespace qx {

namespace {

// The packer writes one keybox a line; a line this long is no report's.
constexpr size_t kMaxLine = size_t{1} << 20;
constexpr size_t kShaHexSize = 64;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The line with each \u00XX escape inside a string that stands for one byte
/// (XX from 80 to ff) or for NUL rewritten as \u0000 and the two digits, so
/// that after parsing every NUL is followed by the byte's two digits and
/// unmarkBytes gives the bytes back without mistaking a character for one.
std::string markByteEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool inString = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!inString || c != '\\' || i + 1 == line.size()) {
      if (c == '"') inString = !inString;
      out += c;
      continue;
    }
    if (line[i + 1] == 'u' && i + 5 < line.size() && line[i + 2] == '0' && line[i + 3] == '0' &&
        hexValue(line[i + 4]) >= 0 && hexValue(line[i + 5]) >= 0) {
      const int value = hexValue(line[i + 4]) * 16 + hexValue(line[i + 5]);
      if (value == 0 || value >= 0x80) {
        out.append("\\u0000").append(line.substr(i + 4, 2));
        i += 5;
        continue;
      }
    }
    out.append(line.substr(i, 2));  // any other escape, kept whole
    ++i;
  }
  return out;
}

/// A parsed string of a marked line with each NUL and its two digits turned
/// back into the byte they stand for.
std::string unmarkBytes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool isShaHex(const std::string& text) {
  if (text.size() != kShaHexSize) return false;
  for (char c : text) {
    if (hexValue(c) < 0 || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

}  // namespace

namespace {

/// The closing object's counts, by name, in the order the packer writes them.
constexpr const char* kCountNames[] = {"written", "replaced", "skipped", "failed", "present", "data_files_with_errors"};

}  // namespace

bool WrittenKeyFiles::addLine(std::string_view line, size_t number, const std::string& shown, std::string* error) {
  const std::string where = shown + " line " + std::to_string(number) + ": ";
  const nlohmann::json j = nlohmann::json::parse(markByteEscapes(line), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = where + "not a JSON object";
    return false;
  }
  if (closing_.seen) {
    ++closing_.objectsAfter;
    return true;
  }
  if (j.contains("exit_status")) {
    closing_.seen = true;
    closing_.line = number;
    for (size_t i = 0; i < std::size(kCountNames); ++i) {
      const auto count = j.find(kCountNames[i]);
      closing_.counts[i] = count != j.end() && count->is_number_unsigned() ? count->get<int64_t>() : -1;
    }
    const auto interrupted = j.find("interrupted");
    if (interrupted != j.end() && interrupted->is_string()) closing_.interrupted = interrupted->get<std::string>();
    if (interrupted != j.end() && closing_.interrupted.empty()) closing_.interrupted = "an unnamed signal";
    return true;
  }
  const auto status = j.find("status");
  const std::string word = status != j.end() && status->is_string() ? status->get<std::string>() : "";
  if (word == "skipped") ++counted_[2];
  if (word == "failed") ++counted_[3];
  if (word == "error") ++counted_[5];
  if (word != "written" && word != "present") return true;
  // What the packer says it wrote or found is held against the directory:
  // an object that cannot be held there is no report of a run.
  const auto keyFile = j.find("key_file"), deviceId = j.find("device_id"), sha = j.find("record_sha256");
  for (const auto& [field, at] : {std::pair{"key_file", keyFile}, {"device_id", deviceId}, {"record_sha256", sha}}) {
    if (at == j.end() || !at->is_string()) {
      *error = where + word + " object without " + field;
      return false;
    }
  }
  if (!isShaHex(sha->get<std::string>())) {
    *error = where + "record_sha256 is not 64 lowercase hexadecimal digits";
    return false;
  }
  WrittenKeyFile file;
  file.recordSha256 = sha->get<std::string>();
  const std::string path = unmarkBytes(keyFile->get<std::string>());
  const size_t slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  file.deviceId = unmarkBytes(deviceId->get<std::string>());
  file.line = number;
  const auto [at, added] = byName_.try_emplace(file.name, files_.size());
  // A name written again replaced the earlier key file of the run.
  if (word == "written") ++counted_[0];
  if (word == "present") ++counted_[4];
  if (!added && word == "written") ++counted_[1];
  if (added)
    files_.push_back(std::move(file));
  else
    files_[at->second] = std::move(file);
  return true;
}

std::string WrittenKeyFiles::incomplete() const {
  if (!closing_.seen) return "no closing object: the report was cut short";
  if (closing_.objectsAfter > 0)
    return std::to_string(closing_.objectsAfter) + " objects after the closing object (line " +
           std::to_string(closing_.line) + ")";
  for (size_t i = 0; i < std::size(kCountNames); ++i) {
    if (closing_.counts[i] == counted_[i]) continue;
    const std::string said = closing_.counts[i] < 0 ? "no count" : std::to_string(closing_.counts[i]);
    return "the closing object (line " + std::to_string(closing_.line) + ") says " + kCountNames[i] + " " + said +
           "; the objects before it give " + std::to_string(counted_[i]);
  }
  return "";
}

bool WrittenKeyFiles::read(const std::string& path, const std::string& shown, std::string* error) {
  // Never a link, never a wait for a FIFO's writer: only a regular file is a
  // report.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + shown + ": " + (errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    return false;
  }
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "cannot read " + shown + ": " + (S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file");
    return false;
  }
  std::string pending;
  size_t number = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + shown + ": " + std::strerror(errno);
      return false;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      if (!addLine(std::string_view(pending).substr(start, end - start), ++number, shown, error)) return false;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      *error = shown + " line " + std::to_string(number + 1) + ": over " + std::to_string(kMaxLine) + " bytes";
      return false;
    }
    if (n == 0) break;
  }
  // A last line without its line break is still a line.
  return pending.empty() || addLine(pending, ++number, shown, error);
}

std::optional<size_t> WrittenKeyFiles::find(const std::string& name) const {
  const auto at = byName_.find(name);
  if (at == byName_.end()) return std::nullopt;
  return at->second;
}

std::optional<InspectFailure> compareWithReport(const WrittenKeyFile& written,
                                                const std::optional<std::string>& recordSha256,
                                                const std::string& report) {
  if (written.recordSha256.empty() || recordSha256 == written.recordSha256) return std::nullopt;
  const std::string said = report + " line " + std::to_string(written.line) + " gives " + written.recordSha256 +
                           " for " + escapeToAscii(written.deviceId);
  return InspectFailure{"report.record_sha256", recordSha256 ? "record SHA-256 is " + *recordSha256 + "; " + said
                                                             : "the file holds no record SHA-256; " + said};
}

std::optional<InspectFailure> unexpectedKeyFile(const std::string& report) {
  return InspectFailure{"report.unexpected", "the key file is not named in " + report};
}

std::vector<KeyFileReport> reportVerdicts(const WrittenKeyFiles& written, const std::string& path,
                                          const std::string& report) {
  std::vector<KeyFileReport> verdicts;
  const std::string incomplete = written.incomplete();
  if (!incomplete.empty()) {
    KeyFileReport r;
    r.path = path;
    r.failures.push_back({"report.incomplete", incomplete});
    verdicts.push_back(std::move(r));
  }
  if (!written.interrupted().empty()) {
    KeyFileReport r;
    r.path = path;
    r.failures.push_back({"report.interrupted", "the run was stopped by " + escapeToAscii(written.interrupted()) +
                                                    "; " + report +
                                                    " is joined as far as it goes, and key files it does not name "
                                                    "are not failed"});
    verdicts.push_back(std::move(r));
  }
  return verdicts;
}

KeyFileReport missingKeyFile(const WrittenKeyFile& written, const std::string& dirPrefix, const std::string& report) {
  KeyFileReport missing;
  missing.path = dirPrefix + written.name;
  missing.failures.push_back({"report.missing", "no such key file; " + report + " line " +
                                                    std::to_string(written.line) + " has it written for " +
                                                    escapeToAscii(written.deviceId)});
  return missing;
}

}  // namespace qx
