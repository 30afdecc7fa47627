/*
 * Checks a reused SHA-256 context against a fixed digest, then twice against the library's
 * one-shot function.
 */
#include "keyfile/record_digest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

namespace qx {
namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // High four bits first: 0xba gives 'b', then 'a'.
  for (size_t i = 0; i < n; ++i) s += {kDigits[d[i] >> 4], kDigits[d[i] & 15]};
  return s;
}

TEST(RecordDigestTest, GivesTheLibrarysSha256EveryTime) {
  RecordDigest digest;
  ASSERT_TRUE(digest.ready());
  uint8_t out[kSha256Size];
  ASSERT_TRUE(digest.sha256(reinterpret_cast<const uint8_t*>("abc"), 3, out));
  EXPECT_EQ(hex(out, sizeof out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The reused context starts afresh for every record.
  std::vector<uint8_t> record(37004);
  // The cast keeps the product modulo 256: index 36 gives 252 and index 37 gives 3, so
  // neighbouring bytes differ and a shifted or shortened read would change the digest.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  uint8_t expected[SHA256_DIGEST_LENGTH];
  SHA256(record.data(), record.size(), expected);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(digest.sha256(record.data(), record.size(), out));
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
  }
}

}  // namespace
}  // namespace qx
