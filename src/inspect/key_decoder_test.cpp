#include "inspect/key_decoder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "reuse_testutil.h"
#include "support/ossl_ptr.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

// One decoder for each type goes through every case in turn, so that a
// refused key is followed by a good one: what one decode leaves in the
// reused context must not change the next.
TEST(KeyDecoderTest, EachKeyDecodesAsAFreshDecoderWouldWhateverCameBefore) {
  LibCtxPtr libctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(libctx);
  const Bytes rsa = test::pemKeyDer(test::rsaTestKey().keyPem), ec = test::pemKeyDer(test::ecTestKey().keyPem);
  ASSERT_FALSE(rsa.empty());
  ASSERT_FALSE(ec.empty());
  Bytes rsaLonger = rsa, ecShorter = ec, rsaChanged = rsa;
  rsaLonger.push_back(0);
  ecShorter.pop_back();
  rsaChanged[0] = 0x31;  // a SET, not a SEQUENCE
  struct Case {
    const char* name;
    const char* type;
    const Bytes* der;
    bool decodes;
  };
  const Case cases[] = {
      {"rsa", "RSA", &rsa, true},
      {"ec", "EC", &ec, true},
      {"rsa with a byte after it", "RSA", &rsaLonger, false},
      {"rsa again", "RSA", &rsa, true},
      {"ec cut short", "EC", &ecShorter, false},
      {"ec again", "EC", &ec, true},
      {"rsa as ec", "EC", &rsa, false},
      {"ec as rsa", "RSA", &ec, false},
      {"rsa not a sequence", "RSA", &rsaChanged, false},
      {"rsa once more", "RSA", &rsa, true},
      {"ec once more", "EC", &ec, true},
  };
  KeyDecoder rsaDecoder("RSA"), ecDecoder("EC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder& decoder = std::string(c.type) == "RSA" ? rsaDecoder : ecDecoder;
    PkeyPtr key = decoder.decode(libctx.get(), c.der->data(), c.der->size());
    ASSERT_EQ(key != nullptr, c.decodes);
    if (!key) continue;
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), c.type));
    // The same key as a decoder made for it alone gives.
    KeyDecoder fresh(c.type);
    PkeyPtr reference = fresh.decode(libctx.get(), c.der->data(), c.der->size());
    ASSERT_TRUE(reference);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), reference.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), EVP_PKEY_get_bits(reference.get()));
  }
}

}  // namespace
}  // namespace qx
