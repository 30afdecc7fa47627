// The certificates that qxinspect keeps from one file to the next.
#ifndef QX_INSPECT_CERT_CACHE_H_
#define QX_INSPECT_CERT_CACHE_H_

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/inspect.h"
#include "support/ossl_ptr.h"

namespace qx {

/// Decodes a certificate that uses all of der, in libctx, which the checks
/// of its signature and issuer then use; null when it does not decode.
X509Ptr decodeCert(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len);

/// What the report shows of a decoded certificate. The names are written in
/// scratch, a memory BIO emptied first, when one is given; else in a BIO
/// made for the call.
CertDetails describeCert(const X509* cert, BIO* scratch = nullptr);

/// A decoded certificate with what the report shows of it, and, while it is
/// in a cache, the cached certificates found to have issued it.
struct DecodedCert {
  X509Ptr cert;
  CertDetails details;
  bool cached = false;
  std::vector<const DecodedCert*> verifiedIssuers;
  bool rooted = false;  // while cached: found to lead to a trusted root
  bool datesKnown = false;  // while cached: dates judged at the run's fixed time
  std::string dates;        // validityProblem then
};

/// The intermediate and root certificates that every key file of a batch
/// repeats, decoded once per thread instead of once per file, and the links
/// between them once verified. Entries are keyed by the certificate's exact
/// DER bytes and hold exactly what decoding those bytes gives, so a hit
/// gives the verdict and the text a fresh decode would. What fails to decode
/// or to verify is not kept: it is worked out again each time, with the same
/// message. Nothing is kept that was made while the library could not
/// allocate, and everything is dropped once it has failed to. At most
/// `bound` certificates, give or take one file's: when there are more at the
/// start of a file, the cache starts again empty. One thread at a time.
class CertCache {
 public:
  explicit CertCache(size_t bound = 64) : bound_(bound) {}

  /// Called before each file: empties the cache when it is over its bound or
  /// when an allocation of the library's has failed since the last call.
  void beginFile();

  /// The certificate of der: the cached one for these bytes, else decoded in
  /// libctx and kept. Null when the bytes do not decode. The pointer holds
  /// until the next beginFile. When the certificate is not kept (made while
  /// the library could not allocate), it is moved into *own.
  DecodedCert* certificate(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len, std::unique_ptr<DecodedCert>* own);

  /// What the report shows of cert (describeCert), its names written in a
  /// memory BIO that the cache keeps, made in libctx, rather than in one made
  /// for each: making or freeing a BIO takes a lock of the library's default
  /// context that every thread shares.
  CertDetails describe(OSSL_LIB_CTX* libctx, const X509* cert);

  /// Whether the link from subject to issuer was verified while both were cached.
  static bool verified(const DecodedCert& subject, const DecodedCert& issuer);
  /// Records that issuer issued subject and signed it, when both are cached.
  static void recordVerified(DecodedCert& subject, const DecodedCert& issuer);

  size_t size() const { return entries_.size(); }

 private:
  size_t bound_;
  uint64_t failuresSeen_ = 0;
  BioPtr scratch_;  // describe's
  std::map<std::string, std::unique_ptr<DecodedCert>, std::less<>> entries_;
};

}  // namespace qx

#endif  // QX_INSPECT_CERT_CACHE_H_
