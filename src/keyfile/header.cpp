// The key file header: time stamp, capacity, record hash, run key and CRC.
#include "keyfile/header.h"

#include <cstring>
#include <ctime>

#include "qx/crc.h"
#include "support/endian.h"

namespace qx {

static_assert(CA_RECORD_SIZE <= 0xFFFFFF, "the item size is a 24-bit quantity");

void fillKdbHeader(const std::tm& local, const uint8_t recordSha256[kSha256Size], const uint8_t runKey[kRunKeySize],
                   uint32_t capacity, KdbHeader* header) {
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->magic, "KBOX", sizeof header->magic);
  storeLe16(header->headerSize, static_cast<uint16_t>(kKdbHeaderSize));

  // A broken-down time is always in range, so each field fits its byte.
  header->second = static_cast<uint8_t>(static_cast<uint8_t>(local.tm_sec) | 0x80);
  header->minute = static_cast<uint8_t>(local.tm_min);
  header->hour = static_cast<uint8_t>(local.tm_hour);
  header->day = static_cast<uint8_t>(local.tm_mday);
  header->month = static_cast<uint8_t>(local.tm_mon + 1);
  storeLe16(header->year, static_cast<uint16_t>(local.tm_year + 1900));

  storeLe32(header->flashKeyNum, capacity);
  storeLe32(header->flashKeyNumCopy, capacity);
  storeLe16(header->keyItemSize, static_cast<uint16_t>(CA_RECORD_SIZE & 0xFFFF));
  header->keyItemSizeHigh = static_cast<uint8_t>(CA_RECORD_SIZE >> 16);

  std::memcpy(header->recordSha256, recordSha256, sizeof header->recordSha256);
  std::memcpy(header->runKey, runKey, sizeof header->runKey);

  const uint32_t crc = CRC32(reinterpret_cast<const uint8_t*>(header), kKdbCrcCovered, nullptr);
  storeLe32(header->headerCrc, crc);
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
