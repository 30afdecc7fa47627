// OpenSSL objects held by std::unique_ptr with their free functions.
#ifndef QX_TOOLS_KEYBOXGEN_OSSL_PTR_H_
#define QX_TOOLS_KEYBOXGEN_OSSL_PTR_H_

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "support/ossl_ptr.h"

namespace qx::gen {

// The project's own holders (qx::OsslFree, PkeyPtr, X509Ptr, BioPtr), and the
// ones only the generator needs.
using PubkeyPtr = std::unique_ptr<X509_PUBKEY, OsslFree<X509_PUBKEY_free>>;
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OsslFree<ASN1_TIME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, OsslFree<OSSL_ENCODER_CTX_free>>;

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_OSSL_PTR_H_
