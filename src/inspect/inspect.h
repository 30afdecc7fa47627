// Reading a key file back: the checks behind qxinspect.
#ifndef QX_INSPECT_INSPECT_H_
#define QX_INSPECT_INSPECT_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "support/ossl_ptr.h"

namespace qx {

using MdPtr = std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>>;

class CertCache;
class EcKeyCheck;
class KeyDecoder;
class TrustRoots;

/// What a run of qxinspect asks beyond a key file's own consistency, fixed
/// at its start.
struct InspectPolicy {
  /// --thorough: the library's whole key check (EVP_PKEY_check), primality
  /// included; by default every step of it but the primality proof.
  bool thorough = false;
  bool dates = true;    // false with --no-dates
  std::time_t at = 0;   // the time the certificates must be in force at: --at, else the run's start
  const TrustRoots* roots = nullptr;  // --trust: the chains must lead to one; none when null
};

/// The OpenSSL state the checks run with, one per thread: a library context
/// of its own, so that threads inspecting at once do not wait on the locks of
/// the default context for every decoder and digest they look up, the
/// SHA-256 implementation fetched from it once, and what the checks reuse
/// from one file to the next: a decoder of each type of key and the cache of
/// the certificates that the files repeat. Not to be shared between threads.
class InspectContext {
 public:
  /// kLibraryOnly decodes every device certificate with its key, as the
  /// library does by itself: the reference that the faster way is tested
  /// against.
  enum class Mode : uint8_t { kFast, kLibraryOnly };

  explicit InspectContext(Mode mode = Mode::kFast);
  ~InspectContext();
  InspectContext(InspectContext&&) noexcept;
  InspectContext& operator=(InspectContext&&) noexcept;

  /// Makes the context; false with the reason when the library cannot.
  bool open(std::string* error);
  OSSL_LIB_CTX* libctx() const { return libctx_.get(); }
  const EVP_MD* sha256() const { return sha256_.get(); }

  // The three below only after open().
  /// Called before each file: drops what the library may not have finished
  /// making while it could not allocate, and keeps the cache in its bound.
  void beginFile();
  /// The decoder of type-specific DER keys of type "RSA" or "EC".
  KeyDecoder& keyDecoder(const char* type);
  CertCache& certs();
  /// The check of EC key pairs, with the group it keeps.
  EcKeyCheck& ecKeyCheck();
  /// The context that device certificates are decoded in without their
  /// public keys (DeviceCertContext); null when it could not be made.
  OSSL_LIB_CTX* deviceCertLibctx() const;

  /// What the checks ask beyond a file's consistency; the default one until set.
  void setPolicy(const InspectPolicy& policy) { policy_ = policy; }
  const InspectPolicy& policy() const { return policy_; }

 private:
  struct Reused;
  Mode mode_;
  InspectPolicy policy_;
  LibCtxPtr libctx_;
  MdPtr sha256_;
  std::unique_ptr<Reused> reused_;
};

/// One failed check: `check` names it and the region of the file it covers
/// ("header.crc", "rsa.chain", ...), `message` says what was found. Neither
/// ever holds key material.
struct InspectFailure {
  std::string check;
  std::string message;
};

/// What a certificate of a chain says about itself: enough to tell a device's
/// chain from another's on a production line. Empty strings when the
/// certificate did not decode.
struct CertDetails {
  bool decoded = false;
  std::string subject;   // RFC 2253 form
  std::string issuer;    // RFC 2253 form
  std::string notAfter;  // "YYYY-MM-DDTHH:MM:SSZ"
};

/// One key section of the CA record as read back. `walked` is false when the
/// record could not be followed up to this section; `empty` marks a section
/// with no key and no chain, which is allowed. `algorithm`, `bits` and
/// `curve` are set once the key decoded.
struct SectionDetails {
  bool walked = false;
  bool empty = false;
  uint32_t keyLen = 0;
  uint32_t chainSize = 0;
  std::string algorithm;  // "RSA" or "EC"
  int bits = 0;
  std::string curve;      // EC only, e.g. "prime256v1"
  std::vector<CertDetails> certs;
};

/// The verdict on one key file and what could be read from it. `ok` holds
/// exactly when `failures` is empty. The failures come most specific first:
/// a broken field before the SHA-256 and CRC mismatches that it causes, so
/// the first failure names the region that changed. The run key is never
/// part of the report.
struct KeyFileReport {
  std::string path;
  bool ok = false;
  std::vector<InspectFailure> failures;
  std::optional<std::string> timeStamp;  // "YYYY-MM-DD HH:MM:SS", writer's local time
  // The record's SHA-256 as the header holds it, lowercase hex, as the run
  // report's record_sha256 writes it; set whenever the file reaches that far.
  std::optional<std::string> recordSha256;
  std::optional<std::string> deviceId;   // the record's identifier bytes
  SectionDetails rsa;
  SectionDetails ec;
};

/// Reads at most one byte more than a key file holds from path into data, so
/// that an oversized file is seen without reading it whole. Anything that is
/// not a regular file is refused before it is read, so a FIFO cannot block
/// the run. Returns false with the reason in error when the file cannot be
/// opened or read. *st (when not null) is what fstat says of the file read.
bool readKeyFile(const std::string& path, std::vector<uint8_t>* data, std::string* error,
                 struct stat* st = nullptr);

/// Runs every check on the bytes of one key file with ctx's library state,
/// reusing what ctx keeps from earlier files.
/// path names the file in the report and gives the device identifier that
/// the record must carry (its last component without ".kdb").
KeyFileReport inspectKeyFile(InspectContext& ctx, const std::string& path, const uint8_t* data, size_t size);

}  // namespace qx

#endif  // QX_INSPECT_INSPECT_H_
