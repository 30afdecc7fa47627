#include "qx/wvcrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qx/crc.h"

namespace qx {
namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(WvCrc, CheckValueOfMpeg2) {
  EXPECT_EQ(wvcrc32(kCheck, sizeof(kCheck)), 0x0376E6E7u);
  EXPECT_EQ(wvrunningcrc32(kCheck, sizeof(kCheck), 0xFFFFFFFF), 0x0376E6E7u);
}

TEST(WvCrc, NetworkOrderReadsMostSignificantByteFirst) {
  const uint32_t value = wvcrc32n(kCheck, sizeof(kCheck));
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof(bytes));
  EXPECT_EQ(bytes[0], 0x03);
  EXPECT_EQ(bytes[1], 0x76);
  EXPECT_EQ(bytes[2], 0xE6);
  EXPECT_EQ(bytes[3], 0xE7);
}

TEST(WvCrc, EmptyAndNegativeCounts) {
  EXPECT_EQ(wvcrc32(kCheck, 0), 0xFFFFFFFFu);
  EXPECT_EQ(wvcrc32n(kCheck, 0), 0xFFFFFFFFu);
  EXPECT_EQ(wvcrc32(kCheck, -1), 0xFFFFFFFFu);
  EXPECT_EQ(wvrunningcrc32(kCheck, -5, 0x12345678), 0x12345678u);
  EXPECT_EQ(wvrunningcrc32(kCheck, 0, 0x12345678), 0x12345678u);
}

TEST(WvCrc, RunningValueContinuesAcrossSplits) {
  std::vector<uint8_t> data(600);
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = static_cast<uint8_t>(k * 31 + 7);
  const uint32_t whole = wvcrc32(data.data(), 600);
  for (int32_t split : {0, 1, 9, 300, 599, 600}) {
    const uint32_t first = wvrunningcrc32(data.data(), split, 0xFFFFFFFF);
    EXPECT_EQ(wvrunningcrc32(data.data() + split, 600 - split, first), whole) << split;
  }
}

// The two CRC-32 families differ only in bit 12 of the polynomial, so a
// shared table would go unnoticed on many inputs but not on this one.
TEST(WvCrc, HasItsOwnTable) {
  const uint32_t start = 0xFFFFFFFF;
  EXPECT_NE(CRC32(kCheck, sizeof(kCheck), &start), wvcrc32(kCheck, sizeof(kCheck)));
  const uint8_t one = 1;
  EXPECT_EQ(wvrunningcrc32(&one, 1, 0), 0x04C11DB7u);
  EXPECT_EQ(CRC32(&one, 1, nullptr), 0x04C10DB7u);
}

}  // namespace
}  // namespace qx
