#include "inspect/ec_check.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "support/ossl_ptr.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

/// A key's numbers: its private scalar and its public point's encoding.
struct Numbers {
  BnPtr priv;
  Bytes pub;
};

Numbers numbersOf(const EVP_PKEY* key) {
  Numbers n;
  BIGNUM* priv = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) == 1) n.priv.reset(priv);
  size_t len = 0;
  n.pub.resize(256);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, n.pub.data(), n.pub.size(), &len) != 1) len = 0;
  n.pub.resize(len);
  return n;
}

/// The key pair of these numbers on the named curve, as the library takes
/// them without checking that they agree; null when it refuses them.
PkeyPtr keyOf(OSSL_LIB_CTX* libctx, const char* curve, const BIGNUM* priv, const Bytes& pub) {
  std::unique_ptr<OSSL_PARAM_BLD, OsslFree<OSSL_PARAM_BLD_free>> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, OsslFree<OSSL_PARAM_free>> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return PkeyPtr(key);
}

BnPtr orderOf(const char* curve) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve)));
  return group ? BnPtr(BN_dup(EC_GROUP_get0_order(group.get()))) : nullptr;
}

/// The encoding of k times the generator of the named curve.
Bytes multipleOfGenerator(const char* curve, unsigned long k) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(curve)));
  BnPtr scalar(BN_new());
  if (!group || !scalar || BN_set_word(scalar.get(), k) != 1) return {};
  EcPointPtr point(EC_POINT_new(group.get()));
  Bytes out(256);
  size_t len = 0;
  if (point && EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) == 1)
    len = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  out.resize(len);
  return out;
}

// The verdict is EVP_PKEY_check's for keys whose parts agree and for keys
// whose parts fail each step the check leaves to the library or makes
// itself, on curves of cofactor 1 and on one of another cofactor (which
// takes the library's own check). One checker goes through every case, so
// the group it keeps changes between them.
TEST(EcKeyCheckTest, TheVerdictIsTheLibrarysCheck) {
  LibCtxPtr libctx(OSSL_LIB_CTX_new());
  ASSERT_TRUE(libctx);
  struct Case {
    std::string name;
    PkeyPtr key;
    bool passes;
  };
  std::vector<Case> cases;
  for (const char* curve : {"prime256v1", "secp384r1", "secp112r2" /* cofactor 4 */}) {
    SCOPED_TRACE(curve);
    PkeyPtr a(EVP_PKEY_Q_keygen(libctx.get(), nullptr, "EC", curve));
    PkeyPtr b(EVP_PKEY_Q_keygen(libctx.get(), nullptr, "EC", curve));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    const Numbers na = numbersOf(a.get()), nb = numbersOf(b.get());
    ASSERT_TRUE(na.priv);
    ASSERT_FALSE(na.pub.empty());
    const BnPtr order = orderOf(curve);
    ASSERT_TRUE(order);
    // The order plus 5 as the private key of 5 times the generator: the
    // same point, but a private key out of range (of as many bits as the
    // order, so that the key still exports it).
    BnPtr beyond(BN_dup(order.get()));
    ASSERT_TRUE(beyond && BN_add_word(beyond.get(), 5) == 1);
    const Bytes fiveG = multipleOfGenerator(curve, 5);
    ASSERT_FALSE(fiveG.empty());
    const std::string c = curve;
    cases.push_back({c + ": as made", keyOf(libctx.get(), curve, na.priv.get(), na.pub), true});
    cases.push_back({c + ": another key's public point", keyOf(libctx.get(), curve, na.priv.get(), nb.pub), false});
    cases.push_back({c + ": the private key beyond the order", keyOf(libctx.get(), curve, beyond.get(), fiveG), false});
    BnPtr five(BN_new());
    ASSERT_TRUE(five && BN_set_word(five.get(), 5) == 1);
    cases.push_back({c + ": 5 as the private key of 5 times the generator", keyOf(libctx.get(), curve, five.get(), fiveG),
                     true});
    cases.push_back({c + ": the order as the private key", keyOf(libctx.get(), curve, order.get(), na.pub), false});
  }
  EcKeyCheck check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx.get(), c.key.get(), nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(EVP_PKEY_check(ctx.get()) == 1, c.passes);
    EXPECT_EQ(check.passes(libctx.get(), c.key.get()), c.passes);
  }
}

}  // namespace
}  // namespace qx
