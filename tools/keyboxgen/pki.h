// Key pairs, their traditional PEM form, and certificates signed by a chain
// of authorities: the cryptography behind a generated keybox.
#ifndef QX_TOOLS_KEYBOXGEN_PKI_H_
#define QX_TOOLS_KEYBOXGEN_PKI_H_

#include <cstdint>
#include <string>

#include "ossl_ptr.h"

namespace qx::gen {

/// The two key types a keybox carries: RSA-2048 and EC P-256.
enum class KeyAlg { kRsa, kEc };

/// Makes a fresh key pair of alg.
bool generateKey(KeyAlg alg, PkeyPtr* key, std::string* error);

/// Encodes the private key in the traditional, type-specific PEM form that
/// keyboxes carry: "RSA PRIVATE KEY" or "EC PRIVATE KEY" (named curve inside).
bool traditionalKeyPem(EVP_PKEY* key, std::string* pem, std::string* error);

/// Encodes the public half of key as a certificate carries it, once, for
/// issueCertificate to copy into every certificate made for the key.
bool encodePublicKey(EVP_PKEY* key, PubkeyPtr* encoded, std::string* error);

/// Encodes a certificate as "CERTIFICATE" PEM.
bool certificatePem(X509* cert, std::string* pem, std::string* error);

/// What one certificate states: its subject's common name (the organisation
/// and unit are fixed and mark the keys as test-only), its serial, its
/// validity, and whether it may sign further certificates.
struct CertRequest {
  std::string commonName;
  uint64_t serial = 0;
  bool isCa = false;
  int pathLength = -1;  // for a CA: the path length constraint, -1 for none
  const ASN1_TIME* notBefore = nullptr;
  const ASN1_TIME* notAfter = nullptr;
};

/// An authority: the certificate and the private key that signs with it.
struct Signer {
  PkeyPtr key;
  X509Ptr cert;
};

/// The key a certificate is made for: the key itself and, when it has been
/// encoded already (encodePublicKey), its encoded public half.
struct SubjectKey {
  EVP_PKEY* key = nullptr;
  const X509_PUBKEY* encoded = nullptr;
};

/// Issues a SHA-256 signed certificate for subject. With a null issuer the
/// certificate is self-signed with the subject's key.
bool issueCertificate(const CertRequest& request, const SubjectKey& subject, const Signer* issuer, X509Ptr* cert,
                      std::string* error);

/// Makes an authority: a fresh key of alg and its certificate from issuer
/// (null: a self-signed root).
bool makeSigner(KeyAlg alg, const CertRequest& request, const Signer* issuer, Signer* out, std::string* error);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_PKI_H_
