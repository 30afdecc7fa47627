#include "keybox/warnings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace qx {
namespace {

/// A cleared record, as the Keybox start tag leaves it (too big for the stack).
std::unique_ptr<KeyboxRecord> clearRecord() {
  auto record = std::make_unique<KeyboxRecord>();
  std::memset(record.get(), 0, sizeof *record);
  return record;
}

void fillSlot(KeyBlock& block, size_t slot) {
  block.certificates[slot].len = 3;
  std::memcpy(block.certificates[slot].pem, "PEM", 3);
}

TEST(Warnings, NoKeyMeansBothBlocksHoldNothing) {
  auto record = clearRecord();
  EXPECT_TRUE(hasNoKey(*record));
  record->rsaKey.algorithm = KEY_ALGO_RSA;  // a Key tag alone brings nothing
  EXPECT_TRUE(hasNoKey(*record));

  record->ecdsaKey.privateKeyLen = 1;
  EXPECT_FALSE(hasNoKey(*record));
  record = clearRecord();
  record->rsaKey.numberOfCertificates = 1;  // declared but missing: the conversion refuses it
  EXPECT_FALSE(hasNoKey(*record));
  // Certificates without a count are dropped: the key file would still be empty.
  record = clearRecord();
  fillSlot(record->ecdsaKey, 0);
  EXPECT_TRUE(hasNoKey(*record));
}

TEST(Warnings, UnknownAlgorithm) {
  const std::string capitals = "RSA", lineBreak = "rsa\n";
  EXPECT_EQ(unknownAlgorithmWarning(&capitals), "has a Key of algorithm \"RSA\"; it is ignored");
  EXPECT_EQ(unknownAlgorithmWarning(nullptr), "has a Key without an algorithm; it is ignored");
  EXPECT_EQ(unknownAlgorithmWarning(&lineBreak), "has a Key of algorithm \"rsa\\x0a\"; it is ignored");
}

TEST(Warnings, CertificatesBeyondTheCount) {
  const struct {
    const char* what;
    uint32_t declared;
    std::initializer_list<size_t> filled;
    bool countGiven;
    std::string warning;
  } cases[] = {
      {"as declared", 3, {0, 1, 2}, true, ""},
      {"fewer than declared", 3, {0}, true, ""},  // the conversion refuses the missing ones
      {"one more", 2, {0, 1, 2}, true, "has 1 rsa certificate beyond the 2 it declares; it is dropped"},
      {"count of 0", 0, {0, 1}, true, "has 2 rsa certificates beyond the 0 it declares; they are dropped"},
      {"no count", 0, {0, 1, 2}, false,
       "has 3 rsa certificates but no NumberOfCertificates; they are dropped"},
      {"no count, one", 0, {4}, false, "has 1 rsa certificate but no NumberOfCertificates; it is dropped"},
      // Certificates before their count fill the slots from where the last
      // key left off, past the count that follows them.
      {"before the count", 3, {3, 4, 5}, true,
       "has 3 rsa certificates beyond the 3 it declares; they are dropped"},
  };
  for (const auto& c : cases) {
    auto record = clearRecord();
    record->rsaKey.numberOfCertificates = c.declared;
    for (size_t slot : c.filled) fillSlot(record->rsaKey, slot);
    EXPECT_EQ(droppedCertificatesWarning("rsa", record->rsaKey, c.countGiven), c.warning) << c.what;
  }
}

}  // namespace
}  // namespace qx
