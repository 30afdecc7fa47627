#include "keyfile/header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "qx/crc.h"
#include "support/endian.h"
#include "testutil.h"

namespace qx {
namespace {

std::tm localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

const uint8_t* bytesOf(const KdbHeader& h) { return reinterpret_cast<const uint8_t*>(&h); }

std::vector<uint8_t> range(const KdbHeader& h, size_t from, size_t to) {
  return {bytesOf(h) + from, bytesOf(h) + to};
}

class HeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sha = pattern(32, 0x11);
    runKey = pattern(16, 0xA0);
  }
  KdbHeader build(const std::tm& t) {
    KdbHeader h;
    std::memset(&h, 0x5A, sizeof h);  // the fill must not rely on a cleared struct
    fillKdbHeader(t, sha.data(), runKey.data(), 100000, &h);
    return h;
  }
  std::vector<uint8_t> sha, runKey;
};

TEST_F(HeaderTest, FixedTimeGivesEveryField) {
  const KdbHeader h = build(localTime(2015, 3, 7, 9, 5, 30));
  EXPECT_EQ(range(h, 0, 6), (std::vector<uint8_t>{0x4B, 0x42, 0x4F, 0x58, 0x20, 0x31}));
  EXPECT_EQ(range(h, 6, 14), (std::vector<uint8_t>{0x9E, 0x05, 0x09, 0x00, 0x07, 0x03, 0xDF, 0x07}));
  EXPECT_EQ(range(h, 14, 24), (std::vector<uint8_t>{0xA0, 0x86, 0x01, 0x00, 0xA0, 0x86, 0x01, 0x00, 0x8C, 0x90}));
  EXPECT_EQ(range(h, 24, 56), sha);
  EXPECT_EQ(range(h, 56, 72), runKey);
  EXPECT_EQ(range(h, 72, kKdbCrcCovered), std::vector<uint8_t>(kKdbSlotBitmapSize, 0));
  EXPECT_EQ(loadLe32(h.headerCrc), CRC32(bytesOf(h), kKdbCrcCovered, nullptr));
}

TEST_F(HeaderTest, SecondZeroStillHasBitSeven) {
  const KdbHeader h = build(localTime(1999, 12, 31, 23, 59, 0));
  EXPECT_EQ(h.second, 0x80);
  EXPECT_EQ(range(h, 7, 14), (std::vector<uint8_t>{59, 23, 0, 31, 12, 0xCF, 0x07}));
}

TEST_F(HeaderTest, CapacityGoesInBothPlaces) {
  KdbHeader h;
  fillKdbHeader(localTime(2015, 3, 7, 9, 5, 30), sha.data(), runKey.data(), 0x01020304, &h);
  EXPECT_EQ(range(h, 14, 22), (std::vector<uint8_t>{4, 3, 2, 1, 4, 3, 2, 1}));
}

TEST_F(HeaderTest, WriteHeaderGivesTheGoldenBytesAndNothingWithoutARunKeyOrTime) {
  // The golden file is a header of the packer's built for this time, hash,
  // run key and capacity: every byte, the CRC included.
  const std::tm t = localTime(2015, 3, 7, 9, 5, 30);
  KdbHeader written;
  std::memset(&written, 0x5A, sizeof written);
  ASSERT_EQ(qxsWriteHeader(&written, &t, sha.data(), runKey.data(), 100000), static_cast<int32_t>(kKdbHeaderSize));
  const std::string golden = test::readFile(test::fixture("golden/header-2015-03-07.bin"));
  ASSERT_EQ(golden.size(), sizeof written);
  EXPECT_EQ(std::memcmp(&written, golden.data(), sizeof written), 0);
  EXPECT_EQ(loadLe32(written.headerCrc), 0xde9ae222u);

  KdbHeader untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  const KdbHeader copy = untouched;
  EXPECT_EQ(qxsWriteHeader(&untouched, &t, sha.data(), nullptr, 100000), -1);
  EXPECT_EQ(qxsWriteHeader(&untouched, nullptr, sha.data(), runKey.data(), 100000), -1);
  EXPECT_EQ(std::memcmp(&untouched, &copy, sizeof copy), 0);
}

TEST_F(HeaderTest, HeaderLinesNameTheItemSizeTheSizeAndTheCrc) {
  const KdbHeader h = build(localTime(2015, 3, 7, 9, 5, 30));
  Printout lines;
  addHeaderLines(h, &lines);
  char crcLine[32];
  std::snprintf(crcLine, sizeof crcLine, "CRC: %x \n", loadLe32(h.headerCrc));
  EXPECT_EQ(lines.textOf(Stream::kDiag), std::string("keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \n") + crcLine);
  EXPECT_EQ(lines.pieceCount(), 1u);
}

}  // namespace
}  // namespace qx
