// The key file header: time stamp, capacity, record hash, run key and CRC.
#include "keyfile/header.h"

#include <cstring>
#include <ctime>

#include "cli/driver.h"
#include "cli/output.h"
#include "keybox/reader.h"
#include "keyfile/writer.h"
#include "qx/crc.h"
#include "support/endian.h"

namespace qx {

static_assert(kKdbKeyItemSize <= 0xFFFFFF, "the item size is a 24-bit quantity");

void fillKdbHeader(const std::tm& local, const uint8_t recordSha256[32], const uint8_t runKey[16],
                   KdbHeader* header) {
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

  storeLe32(header->flashKeyNum, static_cast<uint32_t>(flashkeynum));
  storeLe32(header->flashKeyNumCopy, static_cast<uint32_t>(flashkeynum));
  storeLe16(header->keyItemSize, static_cast<uint16_t>(kKdbKeyItemSize & 0xFFFF));
  header->keyItemSizeHigh = static_cast<uint8_t>(kKdbKeyItemSize >> 16);

  std::memcpy(header->recordSha256, recordSha256, sizeof header->recordSha256);
  std::memcpy(header->runKey, runKey, sizeof header->runKey);

  const uint32_t crc = CRC32(reinterpret_cast<const uint8_t*>(header), kKdbCrcCovered, nullptr);
  storeLe32(header->headerCrc, crc);
}

int32_t qxsWriteHeader(std::FILE* file) {
  // A header without the run key would be a key file nobody can use.
  if (file == nullptr || paeskey == nullptr) return -1;
  if (std::fseek(file, 0, SEEK_SET) != 0) return -1;

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return -1;

  KdbHeader header;
  fillKdbHeader(local, keysha, paeskey, &header);

  if constexpr (kKdbKeyItemSize > 0xFFFF) {
    diag("[H:%x,%x]\n", static_cast<unsigned>(header.keyItemSizeHigh),
         static_cast<unsigned>(kKdbKeyItemSize & 0xFFFF));
  }
  diag("keyItemSize: %x\n", static_cast<unsigned>(kKdbKeyItemSize));
  diag("Head size: %d, withoutcrc size:%lu \n", static_cast<int>(kKdbHeaderSize),
       static_cast<unsigned long>(kKdbCrcCovered));
  diag("CRC: %x \n", static_cast<unsigned>(loadLe32(header.headerCrc)));

  if (std::fwrite(&header, 1, sizeof header, file) != sizeof header) return -1;
  const long end = std::ftell(file);
  return end >= 0 && end <= INT32_MAX ? static_cast<int32_t>(end) : -1;
}

}  // namespace qx
