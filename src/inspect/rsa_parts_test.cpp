#include "inspect/rsa_parts.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "inspect/key_decoder.h"
#include "inspect/reuse_testutil.h"
#include "support/ossl_ptr.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

/// A DER element: tag, a long-form length when asked for (BER allows it),
/// then contents.
Bytes element(uint8_t tag, const Bytes& contents, bool longLength = false) {
  Bytes out{tag};
  if (contents.size() < 0x80 && !longLength) {
    out.push_back(static_cast<uint8_t>(contents.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(contents.size() >> 8));
    out.push_back(static_cast<uint8_t>(contents.size()));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

/// The contents of the elements inside the SEQUENCE der (short or two-byte lengths only).
std::vector<Bytes> integers(const Bytes& der) {
  std::vector<Bytes> out;
  size_t at = der[1] == 0x82 ? 4 : der[1] == 0x81 ? 3 : 2;
  while (at < der.size()) {
    size_t len = der[at + 1], head = 2;
    if (len == 0x81) len = der[at + 2], head = 3;
    if (len == 0x82) len = (size_t{der[at + 2]} << 8) | der[at + 3], head = 4;
    out.emplace_back(der.begin() + at + head, der.begin() + at + head + len);
    at += head + len;
  }
  return out;
}

Bytes sequenceOf(const std::vector<Bytes>& contents, size_t longAt = SIZE_MAX) {
  Bytes body;
  for (size_t i = 0; i < contents.size(); ++i) {
    const Bytes e = element(0x02, contents[i], i == longAt);
    body.insert(body.end(), e.begin(), e.end());
  }
  return element(0x30, body);
}

Bytes keyDer(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

PkeyPtr threePrimeKey() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1)
    return nullptr;
  return PkeyPtr(key);
}

BnPtr param(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  return EVP_PKEY_get_bn_param(key, name, &n) == 1 ? BnPtr(n) : nullptr;
}

// Whatever RSAPrivateKey the library decodes, the parts read from its bytes
// are the numbers the decoded key holds, however the INTEGERs are written:
// the decoder reads each INTEGER's contents as an unsigned number.
TEST(RsaPartsTest, ThePartsAreTheDecodedKeysNumbers) {
  const Bytes plain = test::pemKeyDer(test::rsaTestKey().keyPem);
  ASSERT_FALSE(plain.empty());
  std::vector<Bytes> ints = integers(plain);
  ASSERT_EQ(ints.size(), 9u);
  std::vector<Bytes> padded = ints, unsignedLooking = ints;
  padded[4].insert(padded[4].begin(), {0, 0});  // p with two more leading zeros
  ASSERT_EQ(unsignedLooking[1][0], 0);          // n's sign byte, dropped: n reads as negative in DER
  unsignedLooking[1].erase(unsignedLooking[1].begin());
  const PkeyPtr multi = threePrimeKey();
  ASSERT_TRUE(multi);
  struct Case {
    const char* name;
    Bytes der;
  };
  const Case cases[] = {
      {"as written", plain},
      {"a part with leading zeros", sequenceOf(padded)},
      {"a part without its sign byte", sequenceOf(unsignedLooking)},
      {"a part with a long-form length", sequenceOf(ints, 6)},
      {"three primes", keyDer(multi.get())},
  };
  LibCtxPtr libctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(libctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDecoder decoder("RSA");
    const PkeyPtr key = decoder.decode(libctx.get(), c.der.data(), c.der.size());
    ASSERT_TRUE(key);
    RsaParts parts;
    ASSERT_TRUE(readRsaParts(c.der.data(), c.der.size(), &parts));
    const std::pair<const char*, const BnPtr*> expected[] = {
        {OSSL_PKEY_PARAM_RSA_N, &parts.n},          {OSSL_PKEY_PARAM_RSA_E, &parts.e},
        {OSSL_PKEY_PARAM_RSA_D, &parts.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &parts.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &parts.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &parts.dp},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &parts.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &parts.qinv},
    };
    for (const auto& [name, part] : expected) {
      SCOPED_TRACE(name);
      const BnPtr held = param(key.get(), name);
      ASSERT_TRUE(held);
      EXPECT_EQ(BN_cmp(held.get(), part->get()), 0);
    }
  }
}

// Shapes that hold no nine INTEGERs are refused, whether or not the library
// would read them as some other key.
TEST(RsaPartsTest, OtherShapesAreRefused) {
  const Bytes plain = test::pemKeyDer(test::rsaTestKey().keyPem);
  const std::vector<Bytes> ints = integers(plain);
  ASSERT_EQ(ints.size(), 9u);
  Bytes asSet = plain, octets = plain;
  asSet[0] = 0x31;
  const std::vector<Bytes> eight(ints.begin(), ints.begin() + 8);
  const std::vector<Bytes> publicKey{ints[1], ints[2]};
  Bytes cut(plain.begin(), plain.end() - 1);
  // The last INTEGER's tag made an OCTET STRING's.
  octets[octets.size() - ints[8].size() - (ints[8].size() < 0x80 ? 2 : 3)] = 0x04;
  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"a SET", asSet},
      {"eight INTEGERs", sequenceOf(eight)},
      {"an RSAPublicKey", sequenceOf(publicKey)},
      {"cut short", cut},
      {"a part that is not an INTEGER", octets},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsaParts parts;
    EXPECT_FALSE(readRsaParts(c.der.data(), c.der.size(), &parts));
  }
}

}  // namespace
}  // namespace qx
