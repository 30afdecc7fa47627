// The device certificate of a key file, decoded without its public key.
#ifndef QX_INSPECT_DEVICE_CERT_H_
#define QX_INSPECT_DEVICE_CERT_H_

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/ossl_ptr.h"

namespace qx {

/// Where the parts of a certificate that the fast path reads lie in its DER:
/// the whole TBSCertificate and the whole SubjectPublicKeyInfo element.
struct CertParts {
  const uint8_t* tbs = nullptr;
  size_t tbsLen = 0;
  const uint8_t* keyInfo = nullptr;
  size_t keyInfoLen = 0;
};

/// Finds the parts in der, reading every header with the library's own
/// header reader (the one d2i_X509 reads them with); false when a header up
/// to the key info is malformed or of indefinite length.
bool findCertParts(const uint8_t* der, size_t len, CertParts* parts);

/// Whether keyInfo is exactly the SubjectPublicKeyInfo that the library
/// writes for the public half of the type-specific private key keyDer of
/// type ("RSA" or "EC"): for RSA the key's modulus and exponent INTEGERs in
/// an rsaEncryption key with NULL parameters; for EC the key's named curve
/// and public point in an id-ecPublicKey key. Such a key info decodes to the
/// key's own public half, so EVP_PKEY_eq of the key and the certificate's
/// key is 1. False for every other shape (then the library decides).
bool keyInfoIsKeys(const uint8_t* keyInfo, size_t keyInfoLen, const uint8_t* keyDer, size_t keyLen,
                   const char* type);

/// The library context that device certificates are decoded in, one per
/// thread. In OpenSSL 3.0 d2i_X509 also decodes the certificate's public key
/// through the provider decoders of the certificate's context, building the
/// decoder chain anew for every certificate: nine tenths of what decoding
/// one costs. This context holds one provider of qxinspect's own that offers
/// nothing but SHA-1, computed by the library's SHA-1 of a context of its
/// own: no decoder, so the key stays undecoded, and the SHA-1 that
/// X509_check_issued needs for the certificate's fingerprint (the extension
/// cache counts a certificate without one as not issued by anything). The
/// signature is verified in the checker's main context (verifySignature).
class DeviceCertContext {
 public:
  DeviceCertContext();
  ~DeviceCertContext();
  DeviceCertContext(const DeviceCertContext&) = delete;
  DeviceCertContext& operator=(const DeviceCertContext&) = delete;

  /// Makes the context; false when the library cannot (then every device
  /// certificate takes the full decode).
  bool open();
  OSSL_LIB_CTX* libctx() const { return libctx_.get(); }

 private:
  LibCtxPtr libctx_;
  std::unique_ptr<OSSL_PROVIDER, OsslFree<OSSL_PROVIDER_unload>> provider_;
};

/// What X509_verify(subject, issuerKey) returns when subject is decoded in
/// libctx, for a subject decoded in another context: the same two steps with
/// the same arguments (the two signature algorithms compared, then
/// ASN1_item_verify_ex over the TBSCertificate bytes tbs as they came in,
/// with the subject's distinguishing identifier, libctx and no property
/// query).
int verifySignature(X509* subject, const uint8_t* tbs, size_t tbsLen, EVP_PKEY* issuerKey, OSSL_LIB_CTX* libctx);

}  // namespace qx

#endif  // QX_INSPECT_DEVICE_CERT_H_
