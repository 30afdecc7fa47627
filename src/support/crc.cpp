// CRC32 (the key file header checksum), CRC16 and CRC_CCITT.
#include "qx/crc.h"

#include <array>
#include <cstddef>
#include <cstring>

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

// Without a final XOR the CRC is linear: the register after a run of bytes is
// the XOR of what each byte (and the starting register) would give alone.
// Row k of the tables below holds, for each byte value, the register after
// that byte followed by k zero bytes. Row 0 holds gCrc32Table's entries.
using Crc32Row = std::array<uint32_t, 256>;

constexpr Crc32Row advanceOneZeroByte(const Crc32Row& row, const Crc32Row& first) {
  Crc32Row next{};
  for (uint32_t i = 0; i < 256; ++i) next[i] = (row[i] << 8) ^ first[row[i] >> 24];
  return next;
}

// Rows firstRow .. firstRow + N - 1.
template <size_t N>
constexpr std::array<Crc32Row, N> crc32Rows(size_t firstRow) {
  Crc32Row first{};
  for (uint32_t i = 0; i < 256; ++i) first[i] = msbFirstEntry(kCrc32Polynomial, i);
  Crc32Row row = first;
  for (size_t k = 0; k < firstRow; ++k) row = advanceOneZeroByte(row, first);
  std::array<Crc32Row, N> rows{};
  for (size_t k = 0; k < N; ++k) {
    rows[k] = row;
    row = advanceOneZeroByte(row, first);
  }
  return rows;
}

// Sixteen bytes a step: the register XORed into the first four, then one
// lookup per byte, in rows 15 down to 0 by the byte's distance from the end.
constexpr size_t kSliceWidth = 16;
alignas(64) constexpr std::array<Crc32Row, kSliceWidth> kSliceRows = crc32Rows<kSliceWidth>(0);

// A header is mostly its zero slot bitmap. Over a block of 64 zero bytes the
// register's four bytes move to rows 63 down to 60, so the block costs four
// lookups instead of sixty-four.
constexpr size_t kZeroBlockSize = 64;
alignas(64) constexpr std::array<Crc32Row, 4> kZeroBlockRows = crc32Rows<4>(kZeroBlockSize - 4);

static_assert(kSliceRows[0][1] == 0x04C10DB7 && kSliceRows[0][255] == 0xB1F880B4);

uint32_t loadBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint32_t crc32Slice(uint32_t crc, const uint8_t* p) {
  const auto& t = kSliceRows;
  crc ^= loadBe32(p);
  return t[15][crc >> 24] ^ t[14][(crc >> 16) & 0xFF] ^ t[13][(crc >> 8) & 0xFF] ^ t[12][crc & 0xFF] ^
         t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
         t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
}

uint32_t crc32AfterZeroBlock(uint32_t crc) {
  const auto& t = kZeroBlockRows;
  return t[3][crc >> 24] ^ t[2][(crc >> 16) & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[0][crc & 0xFF];
}

// Stops at the first nonzero word, so a block of data costs one load here.
bool isZeroBlock(const uint8_t* p) {
  for (size_t k = 0; k < kZeroBlockSize; k += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, p + k, sizeof word);
    if (word != 0) return false;
  }
  return true;
}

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
  const uint8_t* p = data;
  size_t left = count;
  for (; left >= kZeroBlockSize; p += kZeroBlockSize, left -= kZeroBlockSize) {
    if (isZeroBlock(p)) {
      crc = crc32AfterZeroBlock(crc);
    } else {
      for (size_t k = 0; k < kZeroBlockSize; k += kSliceWidth) crc = crc32Slice(crc, p + k);
    }
  }
  for (; left >= kSliceWidth; p += kSliceWidth, left -= kSliceWidth) crc = crc32Slice(crc, p);
  for (; left > 0; ++p, --left) crc = (crc << 8) ^ gCrc32Table[(crc >> 24) ^ *p];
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
