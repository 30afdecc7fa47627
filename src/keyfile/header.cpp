// The key file header: time stamp, capacity, record hash, run key and CRC.
#include "keyfile/header.h"

#include <cstring>
#include <ctime>

#include "qx/crc.h"
#include "support/bytes.h"
#include "support/endian.h"

namespace qx {

static_assert(CA_RECORD_SIZE <= 0xFFFFFF, "the item size is a 24-bit quantity");

void fillKdbHeader(const std::tm& local, const uint8_t recordSha256[kSha256Size], const uint8_t runKey[kRunKeySize],
                   uint32_t capacity, KdbHeader* header) {
  // Field by field in the header's order (the struct's static_asserts pin
  // the offsets); 12576 bytes exactly, so no add can fail.
  ByteBuilder out(reinterpret_cast<uint8_t*>(header), sizeof *header);
  out.addBytes("KBOX", sizeof header->magic);
  out.addU16Le(static_cast<uint16_t>(kKdbHeaderSize));
  // A broken-down time is always in range, so each field fits its byte.
  out.addU8(static_cast<uint8_t>(static_cast<uint8_t>(local.tm_sec) | 0x80));
  out.addU8(static_cast<uint8_t>(local.tm_min));
  out.addU8(static_cast<uint8_t>(local.tm_hour));
  out.addU8(static_cast<uint8_t>(CA_RECORD_SIZE >> 16));
  out.addU8(static_cast<uint8_t>(local.tm_mday));
  out.addU8(static_cast<uint8_t>(local.tm_mon + 1));
  out.addU16Le(static_cast<uint16_t>(local.tm_year + 1900));
  out.addU32Le(capacity);
  out.addU32Le(capacity);
  out.addU16Le(static_cast<uint16_t>(CA_RECORD_SIZE & 0xFFFF));
  out.addBytes(recordSha256, kSha256Size);
  out.addBytes(runKey, kRunKeySize);
  out.addZeros(kKdbSlotBitmapSize);
  out.addU32Le(CRC32(out.data(), kKdbCrcCovered, nullptr));
}

int32_t qxsWriteHeader(KdbHeader* header, const std::tm* local, const uint8_t recordSha256[kSha256Size],
                       const uint8_t* runKey, uint32_t capacity) {
  if (header == nullptr || local == nullptr || runKey == nullptr) return -1;
  fillKdbHeader(*local, recordSha256, runKey, capacity, header);
  return static_cast<int32_t>(kKdbHeaderSize);
}

void addHeaderLines(const KdbHeader& header, Printout* out) {
  if constexpr (CA_RECORD_SIZE > 0xFFFF) {
    out->addf(Stream::kDiag, "[H:%x,%x]\n", static_cast<unsigned>(header.keyItemSizeHigh),
              static_cast<unsigned>(CA_RECORD_SIZE & 0xFFFF));
  }
  out->addf(Stream::kDiag, "keyItemSize: %x\n", static_cast<unsigned>(CA_RECORD_SIZE));
  out->addf(Stream::kDiag, "Head size: %d, withoutcrc size:%lu \n", static_cast<int>(kKdbHeaderSize),
            static_cast<unsigned long>(kKdbCrcCovered));
  out->addf(Stream::kDiag, "CRC: %x \n", static_cast<unsigned>(loadLe32(header.headerCrc)));
}

}  // namespace qx
