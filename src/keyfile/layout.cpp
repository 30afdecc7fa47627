#include "keyfile/layout.h"

#include <cstring>

namespace qx {

bool composeKeyFilePath(std::string_view dir, std::string_view deviceId, char* out, size_t size) {
  const size_t len = dir.size() + 1 + deviceId.size() + kKeyFileSuffix.size();
  if (size == 0) return false;
  if (len >= size) {
    out[0] = '\0';
    return false;
  }
  char* at = out;
  std::memcpy(at, dir.data(), dir.size());
  at += dir.size();
  *at++ = '/';
  std::memcpy(at, deviceId.data(), deviceId.size());
  at += deviceId.size();
  std::memcpy(at, kKeyFileSuffix.data(), kKeyFileSuffix.size());
  at[kKeyFileSuffix.size()] = '\0';
  return true;
}

}  // namespace qx
