#ifndef QX_CARECORD_KEY_MATCH_H_
#define QX_CARECORD_KEY_MATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carecord/ca_record.h"

namespace qx {

/// The kind of key a CA image section holds: the RSA section's PKCS#1
/// RSAPrivateKey or the EC section's SEC 1 ECPrivateKey.
enum class SectionKey : uint8_t { kRsa, kEc };

/// Checks, for one thread, that the sections of a CA image hang together:
/// the private key matches the first certificate's public key, and each
/// certificate's issuer name is the next one's subject name. The verdicts are
/// the library's own (EVP_PKEY_eq of the key and the certificate's public
/// key; X509_NAME_cmp of the two names), reached where it can be shown to be
/// the same answer by comparing DER fields of the image directly:
///  - RSA: the modulus and exponent INTEGERs of the RSAPrivateKey against
///    those in the certificate's rsaEncryption key, as the unsigned
///    magnitudes that the library reads them as;
///  - EC: the named curve and the public point of the ECPrivateKey against
///    the certificate's id-ecPublicKey curve and point: as bytes when both
///    points are uncompressed, else as points on the curve, the key's worked
///    out from its private scalar when the key leaves it out, as the
///    library's reading of such a key does;
///  - names: equal DER bytes are equal names; only names whose bytes differ
///    go to X509_NAME_cmp, which compares their canonical forms.
/// Any other shape (explicit curve parameters, another algorithm, DER this
/// reading does not follow) is decided by the library itself. Both ways work
/// in a library context of this checker's own, made at its first use, so
/// that no state shared with other threads is locked on. No two threads
/// share one.
class ChainChecker {
 public:
  /// kLibraryOnly decides every case by the library: the reference that the
  /// DER comparison is tested and timed against.
  enum class Mode : uint8_t { kDerFirst, kLibraryOnly };

  explicit ChainChecker(Mode mode = Mode::kDerFirst);
  ~ChainChecker();
  ChainChecker(const ChainChecker&) = delete;
  ChainChecker& operator=(const ChainChecker&) = delete;

  /// Appends one line to *problems for each check that section fails, its
  /// key kind named by alg ("rsa", "ecdsa"): "<alg> key does not match
  /// certificate 0", "<alg> certificate <i> is not issued by certificate
  /// <i+1>". A section without a key, or without certificates, has no key
  /// to match. Prints nothing. Throws std::bad_alloc when a check cannot be
  /// made for want of memory (the library's as much as the C++ allocator's).
  void checkSection(SectionKey kind, const char* alg, const CaKeySection& section,
                    std::vector<std::string>* problems);

  /// Both sections of image, the RSA section first.
  void checkImage(const CaImage& image, std::vector<std::string>* problems);

  /// How many checks, since the checker was made, had the library decode a
  /// key, a certificate or a name: the shapes that the DER reading leaves to
  /// it, and names that differ in their bytes.
  uint64_t libraryDecodes() const { return libraryDecodes_; }

 private:
  struct Library;  // the library context and the curves met so far

  bool keyMatches(SectionKey kind, const DerSlot& key, const DerSlot& cert);
  bool issuedBy(const DerSlot& subject, const DerSlot& issuer);
  Library& library();

  const Mode mode_;
  std::unique_ptr<Library> library_;
  uint64_t libraryDecodes_ = 0;
};

}  // namespace qx

#endif  // QX_CARECORD_KEY_MATCH_H_
