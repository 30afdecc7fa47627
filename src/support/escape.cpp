#include "support/escape.h"

#include <cstdint>

#include "support/hex_text.h"

namespace qx {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void appendHex(std::string* out, unsigned char c) {
  *out += "\\x";
  appendHexByte(out, c);
}

}  // namespace

size_t utf8CharLength(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < len || at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!isContinuation(at(k))) return 0;
  }
  return len;
}

size_t controlCharLength(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

namespace {

/// escapeControlChars, and with asciiOnly, escapeToAscii.
std::string escape(std::string_view text, bool asciiOnly) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = controlCharLength(text, i);
    if (len != 0 || (len = utf8CharLength(text, i)) == 0 || (asciiOnly && len > 1)) {
      // A control character, a byte that starts no UTF-8 character, or (in
      // ASCII only) any character past ASCII: each byte is shown by its value.
      const size_t end = i + (len != 0 ? len : 1);
      for (; i < end; ++i) appendHex(&out, static_cast<unsigned char>(text[i]));
      continue;
    }
    if (text[i] == '\\') {
      out += "\\\\";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string escapeControlChars(std::string_view text) { return escape(text, false); }

std::string escapeToAscii(std::string_view text) { return escape(text, true); }

}  // namespace qx
