#ifndef QX_CARECORD_CONVERT_H_
#define QX_CARECORD_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "keybox/record.h"

namespace qx {

/// The three kinds of PEM item a keybox carries.
enum class PemItem { kRsaKey, kEcKey, kCertificate };

/// Converts one certificate slot's PEM text (a 3072-byte field, len bytes of
/// it) into slot, then clears all 3072 bytes whatever the outcome. Returns
/// false with the fault, not naming the item ("does not decode", "DER is 2100
/// bytes; at most 2048 fit"), and slot->len 0.
bool parseX509(uint8_t* pem, uint32_t len, DerSlot* slot, std::string* reason);

/// Converts one private key's PEM text (item kRsaKey or kEcKey) into slot as
/// buildCaImage does: decoded directly where that provably gives the bytes of
/// pemToDerPlain, else by the plain calls. Returns false with the fault as
/// parseX509 does. When fastPath is given it tells which way was taken.
bool pemKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                 bool* fastPath = nullptr);

/// The library's plain PEM readers and DER encoders, with no cache and no
/// shortcut: the reference the fast conversion is checked against.
bool pemToDerPlain(PemItem item, const uint8_t* pem, size_t len, std::vector<uint8_t>* der);

/// Drops every cached certificate conversion.
void clearCertCache();

/// How the certificate cache has served since it was last cleared.
struct CertCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;  // certificates held; never more than the cache's bound
};
CertCacheStats certCacheStats();

/// Turns the PEM items of keyboxes into DER on one thread, keeping what the
/// conversions reuse from one keybox to the next (converted certificates, the
/// library's decoding state). Each worker owns one; no two threads share one.
/// The bytes and the decodes-or-refused decision are those of pemToDerPlain.
class PemDecoder {
 public:
  PemDecoder();
  ~PemDecoder();
  PemDecoder(const PemDecoder&) = delete;
  PemDecoder& operator=(const PemDecoder&) = delete;

  /// One certificate's PEM text (len bytes) into slot. False with the fault,
  /// not naming the item ("does not decode", "text is over 3072 bytes", "DER
  /// is 2100 bytes; at most 2048 fit"), and slot->len 0. The text is not
  /// changed.
  bool certificateToDer(const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason);

  /// One private key's PEM text (item kRsaKey or kEcKey) into slot, as
  /// pemKeyToDer does.
  bool privateKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                       bool* fastPath = nullptr);

  /// How this decoder's certificate cache has served.
  CertCacheStats certCacheStats() const;
};

}  // namespace qx

#endif  // QX_CARECORD_CONVERT_H_
