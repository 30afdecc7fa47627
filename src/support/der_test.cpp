#include "support/der.h"

#include <gtest/gtest.h>

#include <vector>

namespace qx {
namespace {

// Lengths and identifiers as the library's header reader takes them, where a
// reader of its own would easily differ: long and padded lengths, a tag
// number in the long form, a long-form length with nothing after it.
TEST(DerReader, ReadsWhatTheLibraryReads) {
  struct Case {
    std::vector<uint8_t> der;
    bool any;       // readDer
    bool shortest;  // readDerShortest
    size_t contents;
  } cases[] = {
      {{0x04, 0x00}, true, true, 0},
      {{0x04, 0x01, 0xAA}, true, true, 1},
      {{0x04, 0x02, 0xAA}, false, false, 0},              // runs past the range
      {{0x04, 0x80, 0xAA, 0x00, 0x00}, false, false, 0},  // indefinite, and primitive at that
      {{0x24, 0x80, 0x04, 0x00, 0x00, 0x00}, false, false, 0},  // indefinite (read as 0x04's constructed form)
      {{0x04, 0x81, 0x01, 0xAA}, true, false, 1},         // long form for a short length
      {{0x04, 0x82, 0x00, 0x01, 0xAA}, true, false, 1},   // leading zero length byte
      {{0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, true, false, 1},  // five length bytes, four of them zero
      {{0x04, 0x81, 0x00}, false, false, 0},              // long form with nothing after it
      {{0x1F, 0x04, 0x00}, true, false, 0},               // tag number 4 in the long form
      {{0x05, 0x00}, false, false, 0},                    // another tag
      {{0x24, 0x00}, false, false, 0},                    // constructed
      {{0x44, 0x00}, false, false, 0},                    // another class
      {{0x04}, false, false, 0},
      {{}, false, false, 0},
  };
  for (const Case& c : cases) {
    for (bool shortest : {false, true}) {
      const bool want = shortest ? c.shortest : c.any;
      DerReader r(c.der.data(), c.der.size()), contents, element;
      ASSERT_EQ(shortest ? r.readDerShortest(0x04, &contents) : r.readDer(0x04, &contents, &element), want)
          << testing::PrintToString(c.der) << (shortest ? " shortest" : "");
      if (want) {
        EXPECT_EQ(contents.size(), c.contents);
        if (!shortest) {
          EXPECT_EQ(element.size(), c.der.size());
        }
        EXPECT_TRUE(r.empty());
      } else {
        EXPECT_EQ(r.size(), c.der.size());
      }
    }
  }
  std::vector<uint8_t> big(2 + 0x80 + 1, 0);
  big[0] = 0x30;
  big[1] = 0x81;
  big[2] = 0x80;
  DerReader r(big.data(), big.size()), contents;
  EXPECT_TRUE(r.readDerShortest(0x30, &contents));
  EXPECT_EQ(contents.size(), 0x80u);
}

TEST(DerHeader, IndefiniteLengthsOnlyWhenAskedFor) {
  const uint8_t indefinite[] = {0x24, 0x80, 0x04, 0x00, 0x00, 0x00};
  DerHeader h;
  EXPECT_FALSE(readDerHeader(indefinite, sizeof indefinite, &h));
  ASSERT_TRUE(readDerHeader(indefinite, sizeof indefinite, &h, DerLength::kIndefiniteToo));
  EXPECT_TRUE(h.indefinite && h.constructed);
  EXPECT_EQ(h.tag, 4);
  EXPECT_EQ(h.headerLen, 2u);
  EXPECT_EQ(h.contentLen, 0u);
  // A primitive element cannot have one, asked for or not.
  const uint8_t primitive[] = {0x04, 0x80, 0x00, 0x00};
  EXPECT_FALSE(readDerHeader(primitive, sizeof primitive, &h, DerLength::kIndefiniteToo));

  const uint8_t context[] = {0xA3, 0x02, 0x05, 0x00};
  ASSERT_TRUE(readDerHeader(context, sizeof context, &h));
  EXPECT_EQ(h.tag, 3);
  EXPECT_EQ(h.tagClass, 0x80);
  EXPECT_TRUE(h.constructed);
  EXPECT_FALSE(h.indefinite);
  EXPECT_EQ(h.contentLen, 2u);
}

}  // namespace
}  // namespace qx
