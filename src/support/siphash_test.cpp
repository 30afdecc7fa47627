#include "support/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// The reference vectors of SipHash-2-4: key 00 01 ... 0f, messages 00 01 ...
// of each length; and another key gives another hash.
TEST(SipHash, GivesTheReferenceValues) {
  uint8_t key[16];
  std::string message;
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    message += static_cast<char>(i);
  }
  EXPECT_EQ(sipHash24(key, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(sipHash24(key, std::string_view(message).substr(0, 7)), 0xab0200f58b01d137ull);
  EXPECT_EQ(sipHash24(key, std::string_view(message).substr(0, 8)), 0x93f5f5799a932462ull);
  EXPECT_EQ(sipHash24(key, std::string_view(message).substr(0, 15)), 0xa129ca6149be45e5ull);
  const uint8_t zero[16] = {};
  const uint8_t one[16] = {1};
  EXPECT_NE(sipHash24(zero, "QXDEV00100000001"), sipHash24(one, "QXDEV00100000001"));
}

}  // namespace
}  // namespace qx
