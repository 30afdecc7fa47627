#include "inspect/ec_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include <memory>

namespace qx {

namespace {

using ParamsPtr = std::unique_ptr<OSSL_PARAM, OsslFree<OSSL_PARAM_free>>;

/// The last step of the check: the private key times the generator is the
/// public point, as ossl_ec_key_pairwise_check computes it, on the numbers
/// that the key exports. -1 when they cannot be had (not the verdict then).
int pairwise(const EC_GROUP* group, EVP_PKEY* key) {
  OSSL_PARAM* raw = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &raw) != 1) return -1;
  ParamsPtr params(raw);
  const OSSL_PARAM* priv = OSSL_PARAM_locate_const(params.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params.get(), OSSL_PKEY_PARAM_PUB_KEY);
  if (priv == nullptr || pub == nullptr || pub->data_type != OSSL_PARAM_OCTET_STRING) return -1;
  BIGNUM* rawScalar = nullptr;
  if (OSSL_PARAM_get_BN(priv, &rawScalar) != 1) return -1;
  BnPtr scalar(rawScalar);
  BnCtxPtr ctx(BN_CTX_new());
  EcPointPtr expected(EC_POINT_new(group)), computed(EC_POINT_new(group));
  if (!ctx || !expected || !computed ||
      EC_POINT_oct2point(group, expected.get(), static_cast<const unsigned char*>(pub->data), pub->data_size,
                         ctx.get()) != 1)
    return -1;
  if (EC_POINT_mul(group, computed.get(), scalar.get(), nullptr, nullptr, ctx.get()) != 1) return 0;
  return EC_POINT_cmp(group, computed.get(), expected.get(), ctx.get()) == 0 ? 1 : 0;
}

}  // namespace

const EC_GROUP* EcKeyCheck::groupOfCofactorOne(OSSL_LIB_CTX* libctx, const std::string& name) {
  if (!group_ || name != groupName_) {
    reset();
    // The key's group is the library's named group of this name: the name is
    // what OSSL_EC_curve_nid2name gives for the group's curve.
    const int nid = OBJ_txt2nid(name.c_str());
    const char* named = nid == NID_undef ? nullptr : OSSL_EC_curve_nid2name(nid);
    if (named == nullptr || name != named) return nullptr;
    group_.reset(EC_GROUP_new_by_curve_name_ex(libctx, nullptr, nid));
    if (!group_) return nullptr;
    groupName_ = name;
  }
  const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group_.get());
  return cofactor != nullptr && BN_is_one(cofactor) ? group_.get() : nullptr;
}

bool EcKeyCheck::passes(OSSL_LIB_CTX* libctx, EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx, key, nullptr));
  if (!ctx) return false;
  char name[80];
  size_t nameLen = 0;
  const EC_GROUP* group = nullptr;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &nameLen) == 1)
    group = groupOfCofactorOne(libctx, std::string(name, nameLen));
  if (group == nullptr) return EVP_PKEY_check(ctx.get()) == 1;
  if (EVP_PKEY_public_check_quick(ctx.get()) != 1 || EVP_PKEY_private_check(ctx.get()) != 1) return false;
  const int matched = pairwise(group, key);
  return matched == -1 ? EVP_PKEY_check(ctx.get()) == 1 : matched == 1;
}

}  // namespace qx
