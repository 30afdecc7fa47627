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
  EXPECT_EQ(replacedKeyFileWarning("dev-1"),
            "Warning: keybox \"dev-1\" replaces the key file of an earlier keybox of this run\n");
}

}  // namespace
}  // namespace qx
