// The second CRC-32 family: CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first,
// initial value 0xFFFFFFFF, no final XOR).
#ifndef QX_WVCRC_H_
#define QX_WVCRC_H_

#include <cstdint>

namespace qx {

/// Continues the running value `crc` over `count` bytes and returns the new
/// value; a count of 0 or less returns `crc` unchanged.
uint32_t wvrunningcrc32(const uint8_t* data, int32_t count, uint32_t crc);

/// CRC-32/MPEG-2 of `count` bytes, as a host integer.
uint32_t wvcrc32(const uint8_t* data, int32_t count);

/// wvcrc32 in network byte order: in memory the result reads most
/// significant byte first.
uint32_t wvcrc32n(const uint8_t* data, int32_t count);

}  // namespace qx

#endif  // QX_WVCRC_H_
