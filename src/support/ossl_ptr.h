#ifndef QX_SUPPORT_OSSL_PTR_H_
#define QX_SUPPORT_OSSL_PTR_H_

// OpenSSL objects held by std::unique_ptr with their free functions.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace qx {

/// Calls the OpenSSL free function F on the object a unique_ptr lets go of.
template <auto F>
struct OsslFree {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};

using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, OsslFree<OSSL_LIB_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_clear_free>>;  // cleared: it may be a secret
using BnCtxPtr = std::unique_ptr<BN_CTX, OsslFree<BN_CTX_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, OsslFree<OSSL_DECODER_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, OsslFree<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OsslFree<EC_POINT_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;

}  // namespace qx

#endif  // QX_SUPPORT_OSSL_PTR_H_
