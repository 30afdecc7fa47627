#include "keybox/device_id.h"

#include <cstdint>
#include <cstdio>

#include "keybox/record.h"
#include "support/escape.h"

namespace qx {

namespace {

/// "U+000A" for the control character of len bytes (1 or 2, UTF-8) at text[i].
std::string codePoint(std::string_view text, size_t i, size_t len) {
  uint32_t value = static_cast<unsigned char>(text[i]);
  if (len == 2) value = ((value & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(value));
  return buffer;
}

}  // namespace

std::string deviceIdProblem(std::string_view id) {
  if (id.empty()) return kNoDeviceId;
  if (id.size() > kDeviceIdSize) {
    return "device identifier is " + std::to_string(id.size()) + " bytes; at most 32 fit";
  }
  for (size_t i = 0; i < id.size(); ++i) {
    if (const size_t len = controlCharLength(id, i); len != 0) {
      return "device identifier has the control character " + codePoint(id, i, len) + " at byte " +
             std::to_string(i + 1);
    }
  }
  if (id.find('/') != std::string_view::npos) return "device identifier contains '/'";
  return "";
}

std::string secondDeviceIdProblem(std::string_view first, std::string_view second) {
  if (first == second) return "";
  return "a second device identifier \"" + escapeControlChars(second) + "\" differs from \"" +
         escapeControlChars(first) + "\"";
}

}  // namespace qx
