// Bytes as lowercase hexadecimal text: the one table and the one encoder
// that every hexadecimal text the system writes uses.
#ifndef QX_SUPPORT_HEX_TEXT_H_
#define QX_SUPPORT_HEX_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

inline constexpr char kHexDigits[] = "0123456789abcdef";

/// Appends byte as two lowercase hexadecimal digits.
inline void appendHexByte(std::string* out, uint8_t byte) {
  out->push_back(kHexDigits[byte >> 4]);
  out->push_back(kHexDigits[byte & 0x0F]);
}

/// The len bytes at bytes as lowercase hexadecimal, two digits a byte.
inline std::string hexText(const uint8_t* bytes, size_t len) {
  std::string text;
  text.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) appendHexByte(&text, bytes[i]);
  return text;
}

}  // namespace qx

#endif  // QX_SUPPORT_HEX_TEXT_H_
