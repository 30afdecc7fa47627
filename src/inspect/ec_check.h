// The check of an EC key pair that qxinspect makes on every file.
#ifndef QX_INSPECT_EC_CHECK_H_
#define QX_INSPECT_EC_CHECK_H_

#include <openssl/evp.h>

#include <string>

#include "support/ossl_ptr.h"

namespace qx {

/// Gives EVP_PKEY_check's verdict on an EC key pair at a fraction of its
/// cost. The library's check (OpenSSL 3.0's EC key manager, selection
/// KEYPAIR, full check) is, in order: the public key's quick check (not the
/// point at infinity, coordinates in range, on the curve), then that the
/// order times the public point is the point at infinity, then the private
/// key in [1, order-1], then the private key times the generator being the
/// public point. On a curve of cofactor 1 the points on the curve form a
/// group of the curve's order, so the second step holds for every point the
/// first lets through; it is also the costliest (a multiplication by an
/// arbitrary point), and later versions of the library leave it out there
/// themselves. So on such a curve this runs the first and third steps
/// through the library (EVP_PKEY_public_check_quick, EVP_PKEY_private_check)
/// and the last with the library's arithmetic on the key's own numbers in
/// the key's named group, kept from one key to the next. A key without a
/// named group, on a curve of another cofactor, or whose numbers cannot be
/// had, gets EVP_PKEY_check itself. One thread at a time.
class EcKeyCheck {
 public:
  /// Whether EVP_PKEY_check of key (in a context made in libctx) is 1.
  bool passes(OSSL_LIB_CTX* libctx, EVP_PKEY* key);

  /// Drops the kept group: the next key makes it again.
  void reset() {
    groupName_.clear();
    group_.reset();
  }

 private:
  /// The group named name in libctx when its cofactor is 1; else null.
  const EC_GROUP* groupOfCofactorOne(OSSL_LIB_CTX* libctx, const std::string& name);

  std::string groupName_;  // what group_ was made for
  EcGroupPtr group_;
};

}  // namespace qx

#endif  // QX_INSPECT_EC_CHECK_H_
