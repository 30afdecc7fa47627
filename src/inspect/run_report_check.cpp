#include "inspect/run_report_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool WrittenKeyFiles::addLine(std::string_view line, size_t number, const std::string& shown, std::string* error) {
  const std::string where = shown + " line " + std::to_string(number) + ": ";
  const nlohmann::json j = nlohmann::json::parse(markByteEscapes(line), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = where + "not a JSON object";
    return false;
  }
  const auto status = j.find("status");
  if (status == j.end() || !status->is_string() || *status != "written") return true;
  const auto keyFile = j.find("key_file"), deviceId = j.find("device_id"), sha = j.find("record_sha256");
  if (keyFile == j.end() || !keyFile->is_string() || deviceId == j.end() || !deviceId->is_string()) {
    *error = where + "a written object needs a key_file and a device_id string";
    return false;
  }
  WrittenKeyFile file;
  if (sha != j.end()) {
    if (!sha->is_string() || !isShaHex(sha->get<std::string>())) {
      *error = where + "record_sha256 is not 64 lowercase hexadecimal digits";
      return false;
    }
    file.recordSha256 = sha->get<std::string>();
  }
  const std::string path = unmarkBytes(keyFile->get<std::string>());
  const size_t slash = path.rfind('/');
  file.name = slash == std::string::npos ? path : path.substr(slash + 1);
  file.deviceId = unmarkBytes(deviceId->get<std::string>());
  file.line = number;
  const auto [at, added] = byName_.try_emplace(file.name, files_.size());
  if (added)
    files_.push_back(std::move(file));
  else
    files_[at->second] = std::move(file);
  return true;
}

bool WrittenKeyFiles::read(const std::string& path, const std::string& shown, std::string* error) {
  // A pipe is read as it comes, as cat would: a report may come through one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + shown + ": " + std::strerror(errno);
    return false;
  }
  FdCloser closer{fd};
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

KeyFileReport missingKeyFile(const WrittenKeyFile& written, const std::string& dirPrefix, const std::string& report) {
  KeyFileReport missing;
  missing.path = dirPrefix + written.name;
  missing.failures.push_back({"report.missing", "no such key file; " + report + " line " +
                                                    std::to_string(written.line) + " has it written for " +
                                                    escapeToAscii(written.deviceId)});
  return missing;
}

}  // namespace qx
