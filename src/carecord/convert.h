#ifndef QX_CARECORD_CONVERT_H_
#define QX_CARECORD_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "keybox/record.h"

namespace qx {

/// The three kinds of PEM item a keybox carries.
enum class PemItem { kRsaKey, kEcKey, kCertificate };

/// The library's plain PEM readers and DER encoders in the default library
/// context, with no cache and no shortcut: the reference the decoder is
/// checked against.
bool pemToDerPlain(PemItem item, const uint8_t* pem, size_t len, std::vector<uint8_t>* der);

/// How a certificate cache has served since its decoder was made.
struct CertCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;  // certificates held; never more than the cache's bound
};

/// Turns the PEM items of keyboxes into DER on one thread, keeping what the
/// conversions reuse from one keybox to the next: the last 32 certificates it
/// converted (certificates only: they are public; it keeps nothing of a key),
/// a library context of its own in which certificates decode without their
/// public key, and the groups of the EC curves it knows.
/// The bytes and the decodes-or-refused decision are those of pemToDerPlain.
/// Each worker owns one; no two threads use one at once, while any number of
/// decoders may work at once on as many threads. A moved-from decoder may only
/// be destroyed or assigned to.
class PemDecoder {
 public:
  PemDecoder();
  ~PemDecoder();
  PemDecoder(PemDecoder&& other) noexcept;
  PemDecoder& operator=(PemDecoder&& other) noexcept;
  PemDecoder(const PemDecoder&) = delete;
  PemDecoder& operator=(const PemDecoder&) = delete;

  /// One certificate's PEM text (len bytes) into slot. False with the fault,
  /// not naming the item ("does not decode", "text is over 3072 bytes", "DER
  /// is 2100 bytes; at most 2048 fit", or "out of memory" when the library
  /// could not allocate, whatever the text), and slot->len 0. The text is not
  /// changed. When fastPath is given it tells whether the DER came without
  /// the library's public key decoder (for a cached certificate: when it was
  /// first converted).
  bool certificateToDer(const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                        bool* fastPath = nullptr);

  /// One private key's PEM text (item kRsaKey or kEcKey) into slot: decoded
  /// directly where that provably gives the bytes of pemToDerPlain, else by
  /// the plain calls. False with the fault as certificateToDer. When fastPath
  /// is given it tells which way was taken.
  bool privateKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                       bool* fastPath = nullptr);

  /// How this decoder's certificate cache has served.
  CertCacheStats certCacheStats() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qx

#endif  // QX_CARECORD_CONVERT_H_
