#include "cli/written_ids.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(WrittenIds, ASecondKeyFileOfOneIdentifierReplacesTheFirst) {
  WrittenIds ids;
  EXPECT_FALSE(ids.replaced("dev-1"));
  EXPECT_FALSE(ids.replaced("dev-2"));
  EXPECT_TRUE(ids.replaced("dev-1"));
  EXPECT_TRUE(ids.replaced("dev-1"));
  EXPECT_FALSE(ids.replaced("dev-10"));
  EXPECT_FALSE(ids.replaced(""));
  EXPECT_EQ(replacedKeyFileWarning("dev-1"),
            "Warning: keybox \"dev-1\" replaces the key file of an earlier keybox of this run\n");
}

// The reference vectors of SipHash-2-4: key 00 01 ... 0f, messages 00 01 ...
// of each length.
TEST(WrittenIds, SipHashGivesTheReferenceValues) {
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
}

// A pair made to share the library's unkeyed hash of strings is two
// identifiers under the run's key; and the key is the run's own.
TEST(WrittenIds, ACraftedPairIsNoReplacement) {
  for (int run = 0; run < 3; ++run) {
    WrittenIds ids;
    EXPECT_FALSE(ids.contains("QXDEV00100000001"));
    EXPECT_FALSE(ids.replaced("QXDEV00100000001"));
    EXPECT_TRUE(ids.contains("QXDEV00100000001"));
    EXPECT_FALSE(ids.contains("QSJ44H1QJy.BlHUh"));
    EXPECT_FALSE(ids.replaced("QSJ44H1QJy.BlHUh"));
  }
  const uint8_t zero[16] = {};
  const uint8_t one[16] = {1};
  EXPECT_NE(sipHash24(zero, "QXDEV00100000001"), sipHash24(one, "QXDEV00100000001"));
}

TEST(WrittenIds, KeepsEveryIdentifierAsTheTableGrows) {
  WrittenIds ids;
  constexpr int kIds = 100000;
  for (int i = 0; i < kIds; ++i) ASSERT_FALSE(ids.replaced("qx-" + std::to_string(i))) << i;
  for (int i = 0; i < kIds; i += 997) EXPECT_TRUE(ids.replaced("qx-" + std::to_string(i))) << i;
  EXPECT_FALSE(ids.replaced("qx-" + std::to_string(kIds)));
}

// contains() is what the committer asks before a key file is put in place, to
// have the warning ready: it must agree with replaced() across growth.
TEST(WrittenIds, ContainsAgreesWithReplacedAndChangesNothing) {
  WrittenIds ids;
  EXPECT_FALSE(ids.contains("dev-1"));  // nothing yet, not even a table
  for (int i = 0; i < 5000; ++i) {
    const std::string id = "dev-" + std::to_string(i);
    ASSERT_FALSE(ids.contains(id)) << id;
    ids.makeRoom();
    ids.makeRoom();  // room for one is room for one, however often asked
    ASSERT_FALSE(ids.replaced(id)) << id;
    ASSERT_TRUE(ids.contains(id)) << id;
  }
  EXPECT_TRUE(ids.contains("dev-0"));
  EXPECT_FALSE(ids.contains("dev-5000"));
  EXPECT_TRUE(ids.replaced("dev-4999"));
}

}  // namespace
}  // namespace qx
