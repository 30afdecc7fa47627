#include "qx/append.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "support/endian.h"

namespace qx {
namespace {

using Buffer = std::array<uint8_t, 12>;

Buffer filled(uint8_t value) {
  Buffer b;
  b.fill(value);
  return b;
}

TEST(Append, CopiesAndMovesTheCursor) {
  Buffer buf = filled(0xEE);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(append_to_buf(buf.data(), bytes, 3), buf.data() + 3);
  EXPECT_EQ(buf, (Buffer{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(Append, NullSourceOrZeroLengthWritesNothing) {
  Buffer buf = filled(0xEE);
  const uint8_t bytes[] = {1};
  EXPECT_EQ(append_to_buf(buf.data(), nullptr, 5), buf.data() + 5);
  EXPECT_EQ(append_to_buf(buf.data(), bytes, 0), buf.data());
  EXPECT_EQ(append_to_buf(buf.data(), nullptr, 0), buf.data());
  EXPECT_EQ(buf, filled(0xEE));
}

TEST(Append, Uint32IsLittleEndian) {
  Buffer buf = filled(0xEE);
  EXPECT_EQ(append_uint32_to_buf(buf.data() + 1, 0x04030201), buf.data() + 5);
  EXPECT_EQ(buf, (Buffer{0xEE, 1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(Append, SizedBufferIsLengthThenBytes) {
  Buffer buf = filled(0xEE);
  const uint8_t bytes[] = {0xA1, 0xB2, 0xC3};
  uint8_t* cursor = append_sized_buf_to_buf(buf.data(), bytes, 3);
  EXPECT_EQ(cursor, buf.data() + 7);
  // A null source still writes the length and steps over the bytes.
  EXPECT_EQ(append_sized_buf_to_buf(cursor, nullptr, 1), buf.data() + 12);
  EXPECT_EQ(buf, (Buffer{3, 0, 0, 0, 0xA1, 0xB2, 0xC3, 1, 0, 0, 0, 0xEE}));
}

TEST(Append, NullCursorStaysNull) {
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ(append_to_buf(nullptr, bytes, 2), nullptr);
  EXPECT_EQ(append_uint32_to_buf(nullptr, 7), nullptr);
  EXPECT_EQ(append_sized_buf_to_buf(nullptr, bytes, 2), nullptr);
}

TEST(Endian, StoresAndLoadsLowByteFirst) {
  uint8_t buf[7] = {};
  storeLe32(buf + 1, 0x8C90002Cu);  // odd offset: no alignment assumed
  storeLe16(buf + 5, 0xBEEF);
  const uint8_t expected[7] = {0, 0x2C, 0x00, 0x90, 0x8C, 0xEF, 0xBE};
  EXPECT_EQ(0, std::memcmp(buf, expected, sizeof(buf)));
  EXPECT_EQ(loadLe32(buf + 1), 0x8C90002Cu);
  EXPECT_EQ(loadLe16(buf + 5), 0xBEEF);
  const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(loadLe32(high), 0xFFFFFFFFu);
  EXPECT_EQ(loadLe16(high), 0xFFFF);
}

}  // namespace
}  // namespace qx
