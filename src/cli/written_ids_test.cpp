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

// A pair made to share the library's unkeyed hash of strings is two
// identifiers under the run's key.
TEST(WrittenIds, ACraftedPairIsNoReplacement) {
  for (int run = 0; run < 3; ++run) {
    WrittenIds ids;
    EXPECT_FALSE(ids.contains("QXDEV00100000001"));
    EXPECT_FALSE(ids.replaced("QXDEV00100000001"));
    EXPECT_TRUE(ids.contains("QXDEV00100000001"));
    EXPECT_FALSE(ids.contains("QSJ44H1QJy.BlHUh"));
    EXPECT_FALSE(ids.replaced("QSJ44H1QJy.BlHUh"));
  }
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
