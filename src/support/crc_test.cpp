#include "qx/crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace qx {
namespace {

// The nine ASCII digits 1 to 9 over which CRC catalogues give check values.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// A bit-at-a-time MSB-first CRC of `width` bits: the plain definition,
// independent of any table, to check the table-driven routines against.
uint32_t bitwiseCrc(int width, uint32_t polynomial, uint32_t crc, const uint8_t* data,
                    size_t count) {
  const uint32_t top = 1u << (width - 1);
  const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  for (size_t k = 0; k < count; ++k) {
    for (int bit = 7; bit >= 0; --bit) {
      bool feedback = ((crc & top) != 0) != (((data[k] >> bit) & 1) != 0);
      crc = (crc << 1) & mask;
      if (feedback)
        crc ^= polynomial;
    }
  }
  return crc;
}

std::vector<uint8_t> pseudoRandomBytes(size_t count) {
  std::vector<uint8_t> bytes(count);
  uint32_t x = 0x12345678;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

TEST(Crc, CheckValues) {
  EXPECT_EQ(CRC32(kCheck, sizeof(kCheck), nullptr), 0x889A9615u);
  EXPECT_EQ(CRC16(kCheck, sizeof(kCheck)), 0xFEE8);     // CRC-16/UMTS
  EXPECT_EQ(CRC_CCITT(kCheck, sizeof(kCheck)), 0x29B1);  // CRC-16/IBM-3740
  const uint8_t a = 0x41;
  EXPECT_EQ(CRC16(&a, 1), 0x0186);
}

TEST(Crc, EmptyInputGivesInitialValue) {
  const uint8_t byte = 0xAB;
  EXPECT_EQ(CRC32(&byte, 0, nullptr), 0u);
  EXPECT_EQ(CRC16(&byte, 0), 0);
  EXPECT_EQ(CRC_CCITT(&byte, 0), 0xFFFF);
  const uint32_t initial = 0xDEADBEEF;
  EXPECT_EQ(CRC32(&byte, 0, &initial), 0xDEADBEEFu);
}

// The header checksum runs over 12572 bytes; check a buffer of that size
// against the bitwise definition, from zero and from a given start.
TEST(Crc, Crc32MatchesBitwiseDefinition) {
  const std::vector<uint8_t> data = pseudoRandomBytes(12572);
  EXPECT_EQ(CRC32(data.data(), static_cast<uint32_t>(data.size()), nullptr),
            bitwiseCrc(32, 0x04C10DB7, 0, data.data(), data.size()));
  const uint32_t initial = 0xCAFEF00D;
  EXPECT_EQ(CRC32(data.data(), static_cast<uint32_t>(data.size()), &initial),
            bitwiseCrc(32, 0x04C10DB7, initial, data.data(), data.size()));
  EXPECT_EQ(initial, 0xCAFEF00Du);
}

// CRC32 takes sixteen bytes a step and skips 64-byte blocks of zeros, both
// counted from the start pointer. Every length from 0 to 200, from every
// start offset mod 16, against the bitwise definition: the steps and the
// byte-by-byte tail meet at every boundary, at any alignment.
TEST(Crc, Crc32LengthsAndStartsAroundTheStepWidth) {
  const std::vector<uint8_t> data = pseudoRandomBytes(16 + 200);
  const uint32_t initial = 0x5A5AA5A5;
  for (size_t start = 0; start < 16; ++start) {
    for (uint32_t n = 0; n <= 200; ++n) {
      const uint8_t* p = data.data() + start;
      ASSERT_EQ(CRC32(p, n, &initial), bitwiseCrc(32, 0x04C10DB7, initial, p, n))
          << "start " << start << " length " << n;
    }
  }
}

// A running CRC split at every offset of a buffer of several steps and zero
// blocks: each part starts at its own alignment.
TEST(Crc, Crc32ContinuesAcrossSplits) {
  std::vector<uint8_t> data = pseudoRandomBytes(1000);
  std::fill(data.begin() + 300, data.begin() + 700, 0);
  const uint32_t whole = CRC32(data.data(), 1000, nullptr);
  for (uint32_t split = 0; split <= 1000; ++split) {
    const uint32_t first = CRC32(data.data(), split, nullptr);
    ASSERT_EQ(CRC32(data.data() + split, 1000 - split, &first), whole) << split;
  }
}

// Zero runs of lengths around the 64-byte block, placed at offsets that put
// the blocks inside, across and beside them, between nonzero bytes and from
// a nonzero register; and a header of the writer's shape (its fields, then
// the zero slot bitmap).
TEST(Crc, Crc32OverZeroRuns) {
  const uint32_t initial = 0x80000001;
  for (size_t runStart : {0u, 1u, 8u, 63u, 64u, 65u}) {
    for (size_t runLength : {63u, 64u, 65u, 127u, 128u, 129u, 640u, 12500u}) {
      std::vector<uint8_t> data = pseudoRandomBytes(runStart + runLength + 70);
      std::fill(data.begin() + static_cast<std::ptrdiff_t>(runStart),
                data.begin() + static_cast<std::ptrdiff_t>(runStart + runLength), 0);
      const uint32_t n = static_cast<uint32_t>(data.size());
      ASSERT_EQ(CRC32(data.data(), n, &initial), bitwiseCrc(32, 0x04C10DB7, initial, data.data(), n))
          << "zeros at " << runStart << ", " << runLength << " of them";
    }
  }

  std::vector<uint8_t> header(12572, 0);
  for (size_t i = 0; i < 72; ++i) header[i] = static_cast<uint8_t>(i * 37 + 1);
  EXPECT_EQ(CRC32(header.data(), 12572, nullptr), bitwiseCrc(32, 0x04C10DB7, 0, header.data(), 12572));
}

TEST(Crc, BuildCrc16Table) {
  struct Case {
    uint16_t polynomial;
    size_t index;
    uint16_t entry;
  };
  const Case cases[] = {
      {0x8005, 0, 0x0000}, {0x8005, 1, 0x8005}, {0x8005, 128, 0x8303},
      {0x8005, 255, 0x0202}, {0x1021, 0, 0x0000}, {0x1021, 1, 0x1021},
      {0x1021, 255, 0x1EF0},
  };
  for (const Case& c : cases) {
    uint16_t table[256];
    std::memset(table, 0xA5, sizeof(table));
    BuildCrc16Table(c.polynomial, table);
    EXPECT_EQ(table[c.index], c.entry) << std::hex << c.polynomial << " [" << c.index << "]";
  }
  // Every entry is written, and follows the usual table rule.
  uint16_t table[256];
  std::memset(table, 0xA5, sizeof(table));
  BuildCrc16Table(0x8005, table);
  for (uint32_t i = 0; i < 256; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    EXPECT_EQ(table[i], bitwiseCrc(16, 0x8005, 0, &byte, 1)) << i;
  }
}

TEST(Crc, Crc16AndCcittMatchBitwiseDefinition) {
  const std::vector<uint8_t> data = pseudoRandomBytes(777);
  EXPECT_EQ(CRC16(data.data(), 777), bitwiseCrc(16, 0x8005, 0, data.data(), 777));
  EXPECT_EQ(CRC_CCITT(data.data(), 777), bitwiseCrc(16, 0x1021, 0xFFFF, data.data(), 777));
}

TEST(Crc, CrcCalculateStep) {
  struct Case {
    uint16_t crc;
    uint8_t byte;
    uint16_t expected;
  };
  const Case cases[] = {
      {0x8000, 0x80, 0x0000},  // register and data top bits cancel
      {0x0000, 0x01, 0x1021},
      {0x0000, 0x00, 0x0000},
      {0xFFFF, 0x31, 0xC782},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CRC_Calculate(c.crc, c.byte), c.expected)
        << std::hex << c.crc << " " << int{c.byte};
    EXPECT_EQ(CRC_Calculate(c.crc, c.byte), bitwiseCrc(16, 0x1021, c.crc, &c.byte, 1));
  }
}

}  // namespace
}  // namespace qx
