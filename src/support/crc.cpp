// CRC32 (the key file header checksum), CRC16 and CRC_CCITT.
#include "qx/crc.h"

#include <cstddef>

namespace qx {
namespace {

constexpr uint32_t kCrc32Polynomial = 0x04C10DB7;

// Entry i of the MSB-first table of `polynomial`: i in the top byte, then
// eight shifts, XORing the polynomial in whenever a 1 is shifted out.
constexpr uint32_t msbFirstEntry(uint32_t polynomial, uint32_t i) {
  uint32_t r = i << 24;
  for (int bit = 0; bit < 8; ++bit)
    r = (r & 0x80000000u) ? (r << 1) ^ polynomial : r << 1;
  return r;
}

static_assert(msbFirstEntry(kCrc32Polynomial, 0) == 0);
static_assert(msbFirstEntry(kCrc32Polynomial, 1) == 0x04C10DB7);
static_assert(msbFirstEntry(kCrc32Polynomial, 128) == 0x6904C0EE);
static_assert(msbFirstEntry(kCrc32Polynomial, 255) == 0xB1F880B4);

}  // namespace

// The table must be a plain array of external linkage, so its initialiser
// is spelled out as 256 constant expressions.
#define QX_E1(i) msbFirstEntry(kCrc32Polynomial, (i))
#define QX_E4(i) QX_E1(i), QX_E1((i) + 1), QX_E1((i) + 2), QX_E1((i) + 3)
#define QX_E16(i) QX_E4(i), QX_E4((i) + 4), QX_E4((i) + 8), QX_E4((i) + 12)
#define QX_E64(i) QX_E16(i), QX_E16((i) + 16), QX_E16((i) + 32), QX_E16((i) + 48)
alignas(64) constinit const uint32_t gCrc32Table[256] = {
    QX_E64(0), QX_E64(64), QX_E64(128), QX_E64(192)};
#undef QX_E64
#undef QX_E16
#undef QX_E4
#undef QX_E1

uint32_t CRC32(const uint8_t* data, uint32_t count, const uint32_t* initial) {
  uint32_t crc = initial != nullptr ? *initial : 0;
  if (data == nullptr)
    return crc;
  for (uint32_t k = 0; k < count; ++k)
    crc = (crc << 8) ^ gCrc32Table[(crc >> 24) ^ data[k]];
  return crc;
}

void BuildCrc16Table(uint16_t polynomial, uint16_t* table) {
  if (table == nullptr)
    return;
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t d = static_cast<uint16_t>(i << 8);
    uint16_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
      bool top = ((r ^ d) & 0x8000) != 0;
      r = static_cast<uint16_t>(r << 1);
      if (top)
        r ^= polynomial;
      d = static_cast<uint16_t>(d << 1);
    }
    table[i] = r;
  }
}

uint16_t CRC16(const uint8_t* data, uint32_t count) {
  uint16_t table[256];
  BuildCrc16Table(0x8005, table);
  uint16_t crc = 0;
  if (data == nullptr)
    return crc;
  for (uint32_t k = 0; k < count; ++k)
    crc = static_cast<uint16_t>((crc << 8) ^ table[(crc >> 8) ^ data[k]]);
  return crc;
}

uint16_t CRC_Calculate(uint16_t crc, uint8_t byte) {
  for (uint32_t mask = 0x80; mask != 0; mask >>= 1) {
    bool top = (crc & 0x8000) != 0;
    crc = static_cast<uint16_t>(crc << 1);
    if (top)
      crc ^= 0x1021;
    if ((byte & mask) != 0)
      crc ^= 0x1021;
  }
  return crc;
}

uint16_t CRC_CCITT(const uint8_t* data, uint32_t count) {
  uint16_t crc = 0xFFFF;
  if (data == nullptr)
    return crc;
  for (uint32_t k = 0; k < count; ++k)
    crc = CRC_Calculate(crc, data[k]);
  return crc;
}

}  // namespace qx
