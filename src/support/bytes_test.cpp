#include "support/bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qx {
namespace {

TEST(ByteBuilder, AddsLittleEndianValuesAndSizedBuffers) {
  uint8_t buf[16] = {};
  ByteBuilder b(buf, sizeof buf);
  const uint8_t two[] = {0xAA, 0xBB};
  EXPECT_TRUE(b.addU8(0x01) && b.addU16Le(0x0302) && b.addU32Le(0x07060504) && b.addSized(two, 2) && b.addZeros(1));
  EXPECT_TRUE(b.ok());
  const std::vector<uint8_t> want = {1, 2, 3, 4, 5, 6, 7, 2, 0, 0, 0, 0xAA, 0xBB, 0};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + b.size()), want);
  EXPECT_TRUE(b.setU32LeAt(3, 0x11223344));
  EXPECT_EQ(buf[3], 0x44);
  EXPECT_EQ(buf[6], 0x11);
}

TEST(ByteBuilder, FirstFailureSticksAndWritesNothing) {
  uint8_t buf[8];
  std::fill(buf, buf + sizeof buf, 0xEE);
  ByteBuilder b(buf, 6);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_TRUE(b.addU32Le(9));
  // 4 + 4 bytes do not fit the 2 left: neither the length nor the data goes out.
  EXPECT_FALSE(b.addSized(data, 4));
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(buf[4], 0xEE);
  // What would have fitted before is refused now too.
  EXPECT_FALSE(b.addU8(1));
  EXPECT_FALSE(b.setU32LeAt(0, 1));
  EXPECT_EQ(buf[4], 0xEE);
  EXPECT_EQ(buf[0], 9);
}

TEST(ByteBuilder, FillsItsCapacityExactly) {
  uint8_t buf[4];
  ByteBuilder b(buf, sizeof buf);
  EXPECT_TRUE(b.addZeros(4));
  EXPECT_TRUE(b.addBytes(nullptr, 0));
  EXPECT_FALSE(b.addZeros(1));
  EXPECT_FALSE(ByteBuilder(buf, 4).setU32LeAt(0, 1));  // nothing added yet
}

TEST(ByteReader, ReadsWithinItsRangeOnly) {
  const uint8_t data[] = {1, 0, 0, 0, 9, 8, 7};
  ByteReader r(data, sizeof data);
  uint32_t v = 0;
  ByteReader part;
  EXPECT_TRUE(r.readU32Le(&v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(r.readU32Le(&v));  // three bytes left: nothing taken
  EXPECT_EQ(r.size(), 3u);
  EXPECT_FALSE(r.readBytes(4, &part));
  EXPECT_TRUE(r.readBytes(2, &part));
  EXPECT_TRUE(part.sameAs(data + 4, 2));
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.skip(1));
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace qx
