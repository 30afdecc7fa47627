// Explicit little-endian stores and loads.
//
// Every multi-byte integer this program writes to or reads from a file or a
// request buffer is little-endian regardless of the host, so it goes through
// these helpers instead of memcpy of a native integer. They take byte
// pointers of any alignment.
#ifndef QX_SUPPORT_ENDIAN_H_
#define QX_SUPPORT_ENDIAN_H_

#include <cstdint>

namespace qx {

/// Stores `value` at `out[0..1]`, low byte first.
inline void storeLe16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

/// Stores `value` at `out[0..3]`, low byte first.
inline void storeLe32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

/// Loads the little-endian 16-bit value at `in[0..1]`.
inline uint16_t loadLe16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

/// Loads the little-endian 32-bit value at `in[0..3]`.
inline uint32_t loadLe32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) |
         (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace qx

#endif  // QX_SUPPORT_ENDIAN_H_
