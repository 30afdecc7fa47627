// Decoding of hexadecimal text into bytes.
#ifndef QX_HEX_H_
#define QX_HEX_H_

#include <cstdint>

namespace qx {

/// Decodes `length` characters of `text`, two per byte, into `out`, which
/// must hold (length + 1) / 2 bytes. Each pair is read by strtol's base-16
/// rules, so a pair without a digit gives 0 and "-1" gives 0xFF. An odd last
/// character is decoded alone ("abc" gives AB 0C). Never reads past
/// `text + length`; a negative length writes nothing. Always returns 0.
int32_t strto02hex(uint8_t* out, const char* text, int32_t length);

}  // namespace qx

#endif  // QX_HEX_H_
