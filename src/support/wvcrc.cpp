// CRC-32/MPEG-2 over a table of its own (never CRC32's table).
#include "qx/wvcrc.h"

#include <arpa/inet.h>

#include <array>

namespace qx {
namespace {

constexpr uint32_t kWvPolynomial = 0x04C11DB7;

constexpr std::array<uint32_t, 256> makeTable(uint32_t polynomial) {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit)
      r = (r & 0x80000000u) ? (r << 1) ^ polynomial : r << 1;
    table[i] = r;
  }
  return table;
}

alignas(64) constexpr std::array<uint32_t, 256> kWvTable = makeTable(kWvPolynomial);
static_assert(kWvTable[0] == 0);
static_assert(kWvTable[1] == 0x04C11DB7);
static_assert(kWvTable[128] == 0x690CE0EE);
static_assert(kWvTable[255] == 0xB1F740B4);

}  // namespace

uint32_t wvrunningcrc32(const uint8_t* data, int32_t count, uint32_t crc) {
  if (data == nullptr)
    return crc;
  for (int32_t k = 0; k < count; ++k)
    crc = (crc << 8) ^ kWvTable[(crc >> 24) ^ data[k]];
  return crc;
}

uint32_t wvcrc32(const uint8_t* data, int32_t count) {
  return wvrunningcrc32(data, count, 0xFFFFFFFF);
}

uint32_t wvcrc32n(const uint8_t* data, int32_t count) {
  return htonl(wvcrc32(data, count));
}

}  // namespace qx
