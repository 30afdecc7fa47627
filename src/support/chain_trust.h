// What both tools ask of a certificate chain beyond its names: the dates in
// force and the line's own roots.
#ifndef QX_SUPPORT_CHAIN_TRUST_H_
#define QX_SUPPORT_CHAIN_TRUST_H_

#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"

namespace qx {

/// When a certificate is out of force at `at`, the problem as the tools say
/// it after "certificate <i> ": "expired on 2026-12-08T09:00:00Z" or "is not
/// valid before 2027-01-13T06:00:00Z" (UTC); empty while it is in force
/// (notBefore <= at <= notAfter, as X509_cmp_time compares them). A date the
/// library cannot read is out of force ("has an unreadable notAfter date").
std::string validityProblem(const X509* cert, std::time_t at);

/// The same for a certificate's two dates as decoded on their own.
std::string validityProblem(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, std::time_t at);

/// An ASN1_TIME as "YYYY-MM-DDTHH:MM:SSZ"; "?" when it cannot be read.
std::string utcText(const ASN1_TIME* time);

/// The roots a line trusts, read from a PEM bundle once at the start of a
/// run (--trust FILE) and only read after: any number of threads may ask
/// leadsToRoot at once.
class TrustRoots {
 public:
  /// Reads every certificate of the PEM file at path. False with the reason
  /// when it cannot be opened or read, a block in it does not decode, or it
  /// holds no certificate.
  bool read(const std::string& path, std::string* error);

  /// Whether a chain whose last certificate is last (DER: der, len) ends in
  /// a trusted root: last is one of the bundle's certificates (the same DER
  /// bytes), or a certificate of the bundle whose subject is last's issuer
  /// (X509_NAME_cmp) verifies last's signature (X509_verify).
  bool leadsToRoot(const X509* last, const uint8_t* der, size_t len) const;

  /// The bundle file's SHA-256 in lowercase hexadecimal, as it was read.
  const std::string& sha256() const { return sha256_; }
  const std::string& path() const { return path_; }
  size_t size() const { return roots_.size(); }

 private:
  struct Root {
    X509Ptr cert;
    std::vector<uint8_t> der;
  };
  std::vector<Root> roots_;
  std::string sha256_;
  std::string path_;
};

}  // namespace qx

#endif  // QX_SUPPORT_CHAIN_TRUST_H_
