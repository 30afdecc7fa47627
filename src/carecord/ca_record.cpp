// The CA record: the length-prefixed form of a CA image.
#include "carecord/ca_record.h"

#include <cstring>

#include "support/bytes.h"
#include "support/endian.h"
#include "support/hex_text.h"
#include "support/printout.h"

namespace qx {

namespace {

// The length of the identifier text: the bytes before its first zero, which
// lies within the first 33 bytes. -1 when there is none there.
int deviceIdLength(const CaImage& image) {
  const void* end = std::memchr(image.device_id, 0, kCaDeviceIdMax + 1);
  if (end == nullptr) return -1;
  return static_cast<int>(static_cast<const char*>(end) - image.device_id);
}

// Whether a section keeps the promises that bound what seraze_ca reads and
// writes: every length in use fits its slot, at most 8 certificates, and a
// chain_size that matches them.
bool sectionIsSound(const CaKeySection& section) {
  if (section.key_der.len > DER_SLOT_SIZE || section.cert_count > kCaCertSlots) return false;
  uint32_t chain = 0;
  for (uint32_t i = 0; i < section.cert_count; ++i) {
    if (section.cert_der[i].len > DER_SLOT_SIZE) return false;
    chain += 4 + section.cert_der[i].len;
  }
  return chain == section.chain_size;
}

// Adds one section: tag, the key as a sized buffer, chain_size as the image
// holds it, then every certificate in use as a sized buffer. Only the first
// len bytes of a slot are read.
void addSection(ByteBuilder* record, const CaKeySection& section, uint32_t tag, const char* name, Printout* out) {
  record->addU32Le(tag);
  record->addSized(section.key_der.data, section.key_der.len);
  record->addU32Le(section.chain_size);
  for (uint32_t i = 0; i < section.cert_count; ++i) {
    const DerSlot& cert = section.cert_der[i];
    out->addf(Stream::kDiag, "seraze_%s%d,%d,%d\n", name, static_cast<int>(i),
              static_cast<int>(section.cert_count), static_cast<int>(cert.len));
    record->addSized(cert.data, cert.len);
  }
}

// The head goes out field by field in the order of the layout's offsets.
static_assert(kCaRecDataSize == kCaRecMagic + kCaRecMagicSize && kCaRecRealSize == kCaRecDataSize + 4 &&
              kCaRecReserved == kCaRecRealSize + 4 && kCaRecDeviceIdSize == kCaRecReserved + kCaRecReservedSize &&
              kCaRecDeviceId == kCaRecDeviceIdSize + 4);
static_assert(sizeof CaImage::magic == kCaRecMagicSize && sizeof CaImage::reserved == kCaRecReservedSize);

}  // namespace

int32_t seraze_ca(uint8_t* record, const CaImage* image, Printout* out, uint32_t* size) {
  // An image that breaks its invariants could make the record run past 37004
  // bytes; it is refused like a missing one. The conversion never makes one.
  int idLen = image == nullptr ? -1 : deviceIdLength(*image);
  if (record == nullptr || idLen < 0 || !sectionIsSound(image->rsa) || !sectionIsSound(image->ec)) {
    out->add(Stream::kStdout, "ERR_INVALID_ARGS");
    return -1;
  }
  out->add(Stream::kDiag, "seraze_ca\n");

  // A sound image fills at most the whole record (every slot at its largest
  // gives exactly 37004 bytes), so the builder cannot run out of room.
  ByteBuilder builder(record, CA_RECORD_SIZE);
  builder.addBytes(image->magic, sizeof image->magic);
  builder.addBytes(image->data_size, sizeof image->data_size);
  builder.addBytes(image->real_size, sizeof image->real_size);
  builder.addBytes(image->reserved, sizeof image->reserved);
  builder.addSized(image->device_id, static_cast<uint32_t>(idLen));
  out->add(Stream::kDiag, "\n");
  addSection(&builder, image->rsa, CA_TAG_RSA, "rsa", out);
  addSection(&builder, image->ec, CA_TAG_EC, "ecdsa", out);

  const uint32_t realSize = static_cast<uint32_t>(builder.size());
  builder.setU32LeAt(kCaRecDataSize, CA_RECORD_SIZE);
  builder.setU32LeAt(kCaRecRealSize, realSize);

  if (size != nullptr) *size = realSize;

  if (!out->wantDiag()) return 0;
  const uint32_t storedIdLen = loadLe32(record + kCaRecDeviceIdSize);
  out->addf(Stream::kDiag, "device_id_size:%d\n", static_cast<int>(storedIdLen));
  out->addf(Stream::kDiag, "tag:%d,deviceid:%.*s read_data_size:%d,read_real_size:%d,real_size:%d\n", 3,
            static_cast<int>(storedIdLen), reinterpret_cast<const char*>(record + kCaRecDeviceId),
            static_cast<int>(loadLe32(record + kCaRecDataSize)), static_cast<int>(loadLe32(record + kCaRecRealSize)),
            static_cast<int>(loadLe32(record + kCaRecRealSize)));
  // The first 16 bytes as "%02x," each.
  char head[16 * 3];
  for (size_t i = 0; i < 16; ++i) {
    head[3 * i] = kHexDigits[record[i] >> 4];
    head[3 * i + 1] = kHexDigits[record[i] & 0xf];
    head[3 * i + 2] = ',';
  }
  out->add(Stream::kDiag, std::string_view(head, sizeof head));
  return 0;
}

}  // namespace qx
