// The key check: the library's steps without the primality proof, and the
// library's EVP_PKEY_check itself.
//
// The RSA_* and EC_KEY_* calls are deprecated in OpenSSL 3, but they are
// the library's own key reading and checks without the provider decoders,
// which cost many times what the check does.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "support/key_check.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <climits>
#include <new>
#include <vector>

#include "support/ossl_ptr.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

using RsaPtr = std::unique_ptr<RSA, OsslFree<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, OsslFree<EC_KEY_free>>;

constexpr char kDoesNotDecode[] = "does not decode";

/// The verdict with the first queued error as its reason, the queue emptied.
/// mark is the count of the library's failed allocations before the check.
bool verdict(bool passed, uint64_t mark, std::string* reason) {
  const unsigned long first = ERR_peek_error();
  ERR_clear_error();
  if (takeOpensslOutOfMemory(mark) && !passed) throw std::bad_alloc();
  if (passed) return true;
  const char* text = first != 0 ? ERR_reason_error_string(first) : nullptr;
  *reason = text != nullptr ? text : "fails the library's check";
  return false;
}

/// The library's ossl_rsa_multip_cap: how many primes a key of bits may have.
int multiPrimeCap(int bits) {
  if (bits < 1024) return 2;
  if (bits < 4096) return 3;
  if (bits < 8192) return 4;
  return 5;
}

/// What BN_check_prime is sure to refuse without testing: below 2, or even
/// and not 2.
bool surelyNotPrime(const BIGNUM* n) {
  return BN_cmp(n, BN_value_one()) <= 0 || (!BN_is_odd(n) && !BN_is_word(n, 2));
}

/// The steps of the library's RSA key check (rsa_validate_keypair_multiprime
/// in OpenSSL 3.0, which EVP_PKEY_check runs for an RSA key pair), in its
/// order, each failure queued as the library queues it and the check going
/// on after it as the library's does, but for the primality tests: only a
/// number surelyNotPrime fails there. >0 passes, 0 fails, -1 could not be
/// worked out (the library's error queued).
int rsaSteps(RSA* key) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  RSA_get0_key(key, &n, &e, &d);
  RSA_get0_factors(key, &p, &q);
  if (p == nullptr || q == nullptr || n == nullptr || e == nullptr || d == nullptr) {
    ERR_raise(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
    return 0;
  }
  // The primes, exponents and coefficients past p and q: the library counts
  // them only in a key of the multi-prime version, whatever else the DER
  // carries.
  const bool multi = RSA_get_version(key) == RSA_ASN1_VERSION_MULTI;
  const int extra = multi ? RSA_get_multi_prime_extra_count(key) : 0;
  if (multi && (extra <= 0 || extra + 2 > multiPrimeCap(BN_num_bits(n)))) {
    ERR_raise(ERR_LIB_RSA, RSA_R_INVALID_MULTI_PRIME_KEY);
    return 0;
  }
  // The primes past p and q, each with its exponent and coefficient (the
  // library's accessors give only these).
  const int others = extra > 0 ? extra : 0;
  std::vector<const BIGNUM*> primes(static_cast<size_t>(others)), exps(primes.size()), coeffs(primes.size());
  if (others > 0 && (RSA_get0_multi_prime_factors(key, primes.data()) != 1 ||
                     RSA_get0_multi_prime_crt_params(key, exps.data(), coeffs.data()) != 1)) {
    ERR_raise(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
    return -1;
  }
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_crt_params(key, &dmp1, &dmq1, &iqmp);

  BnPtr i(BN_new()), j(BN_new()), k(BN_new()), l(BN_new()), m(BN_new());
  BnCtxPtr ctx(BN_CTX_new());
  if (!i || !j || !k || !l || !m || !ctx) {
    ERR_raise(ERR_LIB_RSA, ERR_R_BN_LIB);
    return -1;
  }
  int ret = 1;
  if (BN_is_one(e)) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, RSA_R_BAD_E_VALUE);
  }
  if (!BN_is_odd(e)) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, RSA_R_BAD_E_VALUE);
  }
  if (surelyNotPrime(p)) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, RSA_R_P_NOT_PRIME);
  }
  if (surelyNotPrime(q)) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, RSA_R_Q_NOT_PRIME);
  }
  for (int x = 0; x < others; ++x) {
    if (surelyNotPrime(primes[x])) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_MP_R_NOT_PRIME);
    }
  }
  // n = p q r_3 ... r_i?
  if (!BN_mul(i.get(), p, q, ctx.get())) return -1;
  for (int x = 0; x < others; ++x)
    if (!BN_mul(i.get(), i.get(), primes[x], ctx.get())) return -1;
  if (BN_cmp(i.get(), n) != 0) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, extra > 0 ? RSA_R_N_DOES_NOT_EQUAL_PRODUCT_OF_PRIMES : RSA_R_N_DOES_NOT_EQUAL_P_Q);
  }
  // d e = 1 mod lambda(n) = lcm(p-1, q-1, r_3-1, ...)?
  if (!BN_sub(i.get(), p, BN_value_one()) || !BN_sub(j.get(), q, BN_value_one()) ||
      !BN_mul(l.get(), i.get(), j.get(), ctx.get()) || !BN_gcd(m.get(), i.get(), j.get(), ctx.get()) ||
      !BN_div(m.get(), nullptr, l.get(), m.get(), ctx.get()))
    return -1;
  for (int x = 0; x < others; ++x) {
    if (!BN_sub(k.get(), primes[x], BN_value_one()) || !BN_mul(l.get(), m.get(), k.get(), ctx.get()) ||
        !BN_gcd(m.get(), m.get(), k.get(), ctx.get()) || !BN_div(m.get(), nullptr, l.get(), m.get(), ctx.get()))
      return -1;
  }
  if (!BN_mod_mul(i.get(), d, e, m.get(), ctx.get())) return -1;
  if (!BN_is_one(i.get())) {
    ret = 0;
    ERR_raise(ERR_LIB_RSA, RSA_R_D_E_NOT_CONGRUENT_TO_1);
  }
  if (dmp1 != nullptr && dmq1 != nullptr && iqmp != nullptr) {
    if (!BN_sub(i.get(), p, BN_value_one()) || !BN_mod(j.get(), d, i.get(), ctx.get())) return -1;
    if (BN_cmp(j.get(), dmp1) != 0) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_DMP1_NOT_CONGRUENT_TO_D);
    }
    if (!BN_sub(i.get(), q, BN_value_one()) || !BN_mod(j.get(), d, i.get(), ctx.get())) return -1;
    if (BN_cmp(j.get(), dmq1) != 0) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_DMQ1_NOT_CONGRUENT_TO_D);
    }
    if (!BN_mod_inverse(i.get(), q, p, ctx.get())) return -1;
    if (BN_cmp(i.get(), iqmp) != 0) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_IQMP_NOT_INVERSE_OF_Q);
    }
  }
  // Each further prime r: its exponent is d mod (r-1), its coefficient the
  // inverse mod r of the product of the primes before it.
  if (extra > 0 && !BN_mul(k.get(), p, q, ctx.get())) return -1;
  for (int x = 0; x < others; ++x) {
    if (!BN_sub(i.get(), primes[x], BN_value_one()) || !BN_mod(j.get(), d, i.get(), ctx.get())) return -1;
    if (BN_cmp(j.get(), exps[x]) != 0) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_MP_EXPONENT_NOT_CONGRUENT_TO_D);
    }
    if (!BN_mod_inverse(i.get(), k.get(), primes[x], ctx.get())) return -1;
    if (BN_cmp(i.get(), coeffs[x]) != 0) {
      ret = 0;
      ERR_raise(ERR_LIB_RSA, RSA_R_MP_COEFFICIENT_NOT_INVERSE_OF_R);
    }
    if (!BN_mul(k.get(), k.get(), primes[x], ctx.get())) return -1;
  }
  return ret;
}

/// Whether x mod m equals want, m > 0.
bool modIs(const BIGNUM* x, const BIGNUM* m, const BIGNUM* want, BN_CTX* ctx, BIGNUM* scratch) {
  return BN_mod(scratch, x, m, ctx) == 1 && BN_cmp(scratch, want) == 0;
}

/// Whether the key passes rsaSteps, shown without its costliest arithmetic
/// (the library's constant-time gcd and inverses): true only where every
/// step provably passes, false where any might not (rsaSteps then decides,
/// with its reasons). With every prime at least 3:
///  - d e = 1 mod lcm(p-1, q-1, ...) exactly when d e = 1 mod each r-1
///    (each divides d e - 1 exactly when their lcm does, and each is >= 2);
///  - the inverse of q mod p is iqmp exactly when iqmp < p and iqmp q = 1
///    mod p (the inverse in [0, p) is unique where it exists), and so for
///    each further prime's coefficient against the product before it.
bool rsaSurelyPasses(RSA* key, BN_CTX* ctx) {
  const BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  const BIGNUM *dmp1 = nullptr, *dmq1 = nullptr, *iqmp = nullptr;
  RSA_get0_key(key, &n, &e, &d);
  RSA_get0_factors(key, &p, &q);
  RSA_get0_crt_params(key, &dmp1, &dmq1, &iqmp);
  if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr || dmp1 == nullptr ||
      dmq1 == nullptr || iqmp == nullptr || BN_is_one(e) || !BN_is_odd(e))
    return false;
  const int extra = RSA_get_multi_prime_extra_count(key);
  const bool multi = RSA_get_version(key) == RSA_ASN1_VERSION_MULTI;
  if (multi != (extra > 0) || (multi && extra + 2 > multiPrimeCap(BN_num_bits(n)))) return false;
  std::vector<const BIGNUM*> others(static_cast<size_t>(extra > 0 ? extra : 0)), exps(others.size()),
      coeffs(others.size());
  if (!others.empty() && (RSA_get0_multi_prime_factors(key, others.data()) != 1 ||
                          RSA_get0_multi_prime_crt_params(key, exps.data(), coeffs.data()) != 1))
    return false;
  BN_CTX_start(ctx);
  BIGNUM* de = BN_CTX_get(ctx);
  BIGNUM* product = BN_CTX_get(ctx);
  BIGNUM* minusOne = BN_CTX_get(ctx);
  BIGNUM* scratch = BN_CTX_get(ctx);
  bool ok = scratch != nullptr && BN_mul(de, d, e, ctx) == 1 && BN_mul(product, p, q, ctx) == 1;
  // Each prime r with its exponent (d mod r-1) and, past q, its coefficient
  // against the product of the primes before it.
  auto primeHolds = [&](const BIGNUM* r, const BIGNUM* exponent) {
    return BN_cmp(r, BN_value_one()) > 0 && BN_is_odd(r) && BN_copy(minusOne, r) != nullptr &&
           BN_sub_word(minusOne, 1) == 1 && modIs(de, minusOne, BN_value_one(), ctx, scratch) &&
           modIs(d, minusOne, exponent, ctx, scratch);
  };
  auto inverseHolds = [&](const BIGNUM* coefficient, const BIGNUM* of, const BIGNUM* r) {
    return BN_cmp(coefficient, r) < 0 && BN_mod_mul(scratch, coefficient, of, r, ctx) == 1 && BN_is_one(scratch);
  };
  ok = ok && primeHolds(p, dmp1) && primeHolds(q, dmq1) && inverseHolds(iqmp, q, p);
  for (size_t x = 0; ok && x < others.size(); ++x) {
    ok = primeHolds(others[x], exps[x]) && inverseHolds(coeffs[x], product, others[x]) &&
         BN_mul(product, product, others[x], ctx) == 1;
  }
  ok = ok && BN_cmp(product, n) == 0;
  BN_CTX_end(ctx);
  return ok;
}

/// Whether the EC key on a curve of cofactor 1 passes EC_KEY_check_key,
/// shown without its multiplication of the public point by the order, which
/// on such a curve cannot fail for a point on it (the points form a group of
/// the curve's order): the point is not at infinity and on the curve, the
/// scalar in [1, order-1], and it times the generator is the point. False
/// where any might not hold (EC_KEY_check_key then decides).
bool ecSurelyPasses(const EC_KEY* key, BN_CTX* ctx) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* pub = EC_KEY_get0_public_key(key);
  const BIGNUM* priv = EC_KEY_get0_private_key(key);
  const BIGNUM* order = group != nullptr ? EC_GROUP_get0_order(group) : nullptr;
  const BIGNUM* cofactor = group != nullptr ? EC_GROUP_get0_cofactor(group) : nullptr;
  if (pub == nullptr || priv == nullptr || order == nullptr || cofactor == nullptr || !BN_is_one(cofactor) ||
      EC_POINT_is_at_infinity(group, pub) || EC_POINT_is_on_curve(group, pub, ctx) != 1 ||
      BN_cmp(priv, BN_value_one()) < 0 || BN_cmp(priv, order) >= 0)
    return false;
  EcPointPtr computed(EC_POINT_new(group));
  return computed && EC_POINT_mul(group, computed.get(), priv, nullptr, nullptr, ctx) == 1 &&
         EC_POINT_cmp(group, computed.get(), pub, ctx) == 0;
}

/// Whether the key's group is one of the four named NIST prime curves, for
/// which EC_KEY_check_key makes the EC key manager's steps (public point,
/// private scalar in [1, order-1], the pair); SM2's key manager bounds the
/// scalar otherwise.
bool onNistCurve(const EC_KEY* key) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  if (group == nullptr || EC_GROUP_get_asn1_flag(group) != OPENSSL_EC_NAMED_CURVE) return false;
  const int nid = EC_GROUP_get_curve_name(group);
  return nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

}  // namespace

bool checkPrivateKeyByLibrary(KeyKind kind, const uint8_t* der, size_t len, std::string* reason) {
  ERR_clear_error();
  const uint64_t mark = opensslAllocationFailures();
  EVP_PKEY* raw = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", kind == KeyKind::kRsa ? "RSA" : "EC",
                                                   OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  const unsigned char* p = der;
  size_t left = len;
  const bool decoded = decoder && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1 && left == 0;
  PkeyPtr key(raw);
  if (!decoded || !key) {
    ERR_clear_error();
    if (takeOpensslOutOfMemory(mark)) throw std::bad_alloc();
    *reason = kDoesNotDecode;
    return false;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return verdict(ctx && EVP_PKEY_check(ctx.get()) == 1, mark, reason);
}

bool checkPrivateKey(KeyKind kind, const uint8_t* der, size_t len, KeyCheckDepth depth, std::string* reason) {
  if (depth == KeyCheckDepth::kFull) return checkPrivateKeyByLibrary(kind, der, len, reason);
  ERR_clear_error();
  const uint64_t mark = opensslAllocationFailures();
  const unsigned char* p = der;
  const long derLen = len > static_cast<size_t>(LONG_MAX) ? -1 : static_cast<long>(len);
  if (kind == KeyKind::kRsa) {
    RsaPtr rsa(derLen > 0 ? d2i_RSAPrivateKey(nullptr, &p, derLen) : nullptr);
    if (!rsa || p != der + len) {
      ERR_clear_error();
      if (takeOpensslOutOfMemory(mark)) throw std::bad_alloc();
      *reason = kDoesNotDecode;
      return false;
    }
    BnCtxPtr ctx(BN_CTX_new());
    if (ctx && rsaSurelyPasses(rsa.get(), ctx.get())) {
      ERR_clear_error();
      return true;
    }
    return verdict(rsaSteps(rsa.get()) > 0, mark, reason);
  }
  EcKeyPtr ec(derLen > 0 ? d2i_ECPrivateKey(nullptr, &p, derLen) : nullptr);
  if (!ec || p != der + len || !onNistCurve(ec.get())) {
    ec.reset();
    ERR_clear_error();
    return checkPrivateKeyByLibrary(kind, der, len, reason);
  }
  BnCtxPtr ctx(BN_CTX_new());
  if (ctx && ecSurelyPasses(ec.get(), ctx.get())) {
    ERR_clear_error();
    return true;
  }
  return verdict(EC_KEY_check_key(ec.get()) == 1, mark, reason);
}

bool isPrimalityReason(const std::string& reason) {
  for (int code : {RSA_R_P_NOT_PRIME, RSA_R_Q_NOT_PRIME, RSA_R_MP_R_NOT_PRIME}) {
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_RSA, 0, code));
    if (text != nullptr && reason == text) return true;
  }
  return false;
}

}  // namespace qx
