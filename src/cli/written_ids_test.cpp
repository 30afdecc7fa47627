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

TEST(WrittenIds, KeepsEveryIdentifierAsTheTableGrows) {
  WrittenIds ids;
  constexpr int kIds = 100000;
  for (int i = 0; i < kIds; ++i) ASSERT_FALSE(ids.replaced("qx-" + std::to_string(i))) << i;
  for (int i = 0; i < kIds; i += 997) EXPECT_TRUE(ids.replaced("qx-" + std::to_string(i))) << i;
  EXPECT_FALSE(ids.replaced("qx-" + std::to_string(kIds)));
}

}  // namespace
}  // namespace qx
