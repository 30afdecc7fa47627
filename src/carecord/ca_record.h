#ifndef QX_CARECORD_CA_RECORD_H_
#define QX_CARECORD_CA_RECORD_H_

#include <cstddef>
#include <cstdint>

#include "keyfile/layout.h"
#include "support/printout.h"

namespace qx {

/// Room for one DER encoding; only the first len bytes belong to the item.
struct DerSlot {
  uint8_t data[DER_SLOT_SIZE];
  uint32_t len;
};

/// One private key with its certificate chain, certificate i in slot i.
/// chain_size is the chain's serialised size: the sum of 4 + len over the
/// slots in use.
struct CaKeySection {
  DerSlot key_der;
  DerSlot cert_der[kCaCertSlots];
  uint32_t cert_count;
  uint32_t chain_size;
};

/// The fixed-slot form of one device's CA data, with room for every item at
/// its largest. The conversion fills it; seraze_ca turns it into the
/// length-prefixed record. The 32-bit head fields sit at odd offsets, so they
/// are byte arrays holding little-endian values.
struct CaImage {
  uint8_t magic[3];      // "CA\0"
  uint8_t data_size[4];  // 37004, little-endian
  uint8_t real_size[4];  // 0 in the image; the record carries L
  uint8_t reserved[5];
  char device_id[36];    // text of at most 32 bytes, then zeros
  CaKeySection rsa;
  CaKeySection ec;
};

static_assert(sizeof(DerSlot) == 2052);
static_assert(sizeof(CaKeySection) == 18476);
static_assert(offsetof(CaKeySection, cert_der) == 2052);
static_assert(offsetof(CaKeySection, cert_count) == 18468);
static_assert(offsetof(CaKeySection, chain_size) == 18472);
static_assert(offsetof(CaImage, data_size) == 3);
static_assert(offsetof(CaImage, real_size) == 7);
static_assert(offsetof(CaImage, reserved) == 11);
static_assert(offsetof(CaImage, device_id) == 16);
static_assert(offsetof(CaImage, rsa) == 52);
static_assert(offsetof(CaImage, ec) == 18528);
static_assert(sizeof(CaImage) == CA_RECORD_SIZE);

/// Serialises image into record (at least 37004 zero-filled bytes), adding
/// its diagnostic lines to *out. Returns 0, or -1 with "ERR_INVALID_ARGS" on
/// standard output (and nothing written) for a null argument or an image
/// that breaks the promises that bound the record: an identifier with a zero
/// byte within its first 33 bytes, every len in use at most 2048, cert_count
/// at most 8, and chain_size the sum of 4 + len over the slots in use. On 0,
/// *size (when given) is the serialised length; the bytes after it are left
/// as they were.
int32_t seraze_ca(uint8_t* record, const CaImage* image, Printout* out, uint32_t* size = nullptr);

}  // namespace qx

#endif  // QX_CARECORD_CA_RECORD_H_
