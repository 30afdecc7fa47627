#ifndef QX_KEYFILE_HEADER_H_
#define QX_KEYFILE_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "keyfile/layout.h"
#include "support/printout.h"

namespace qx {

/// The 12576-byte header at the start of every key file: a time stamp, the
/// key capacity, the item size, the SHA-256 of the CA record behind it, the
/// run key, a slot bitmap and a CRC32 over everything before the CRC. Every
/// multi-byte field is a little-endian byte array, so the struct has no gaps
/// and is the file's bytes.
struct KdbHeader {
  uint8_t magic[4];         // "KBOX"
  uint8_t headerSize[2];    // 12576
  uint8_t second;           // local seconds | 0x80
  uint8_t minute;
  uint8_t hour;
  uint8_t keyItemSizeHigh;  // bits 16..23 of the item size
  uint8_t day;
  uint8_t month;            // 1..12
  uint8_t year[2];          // full year
  uint8_t flashKeyNum[4];
  uint8_t flashKeyNumCopy[4];
  uint8_t keyItemSize[2];   // low 16 bits of the item size
  uint8_t recordSha256[kSha256Size];
  uint8_t runKey[kRunKeySize];
  uint8_t slotBitmap[kKdbSlotBitmapSize];
  uint8_t headerCrc[4];     // CRC32 of bytes 0..12571
};

static_assert(offsetof(KdbHeader, headerSize) == 4);
static_assert(offsetof(KdbHeader, second) == 6);
static_assert(offsetof(KdbHeader, keyItemSizeHigh) == 9);
static_assert(offsetof(KdbHeader, day) == 10);
static_assert(offsetof(KdbHeader, year) == 12);
static_assert(offsetof(KdbHeader, flashKeyNum) == 14);
static_assert(offsetof(KdbHeader, flashKeyNumCopy) == 18);
static_assert(offsetof(KdbHeader, keyItemSize) == 22);
static_assert(offsetof(KdbHeader, recordSha256) == 24);
static_assert(offsetof(KdbHeader, runKey) == 56);
static_assert(offsetof(KdbHeader, slotBitmap) == 72);
static_assert(offsetof(KdbHeader, headerCrc) == kKdbCrcCovered);
static_assert(sizeof(KdbHeader) == kKdbHeaderSize);

/// The 49580 bytes of one key file, built in memory and written in one go:
/// the header, then the CA record behind it. The conversion serialises the
/// record straight into `record`.
struct KeyFileImage {
  KdbHeader header;
  uint8_t record[CA_RECORD_SIZE];
};

static_assert(offsetof(KeyFileImage, record) == kKdbHeaderSize);
static_assert(sizeof(KeyFileImage) == kKeyFileSize);

/// Builds the whole header for a record written at the broken-down local time
/// `local`: every field, with `capacity` as the key capacity, the zero slot
/// bitmap and the CRC. Prints nothing, so a header can be built from a fixed
/// time and checked byte by byte.
void fillKdbHeader(const std::tm& local, const uint8_t recordSha256[kSha256Size], const uint8_t runKey[kRunKeySize],
                   uint32_t capacity, KdbHeader* header);

/// Builds the header of a key file in front of its record, as fillKdbHeader
/// does. Returns where the header ends, 12576, or -1 (nothing built) without
/// a run key (a header without it would be a key file nobody can use) or a
/// time.
int32_t qxsWriteHeader(KdbHeader* header, const std::tm* local, const uint8_t recordSha256[kSha256Size],
                       const uint8_t* runKey, uint32_t capacity);

/// Adds the lines that tell of a header written: its item size, its size and
/// its CRC.
void addHeaderLines(const KdbHeader& header, Printout* out);

}  // namespace qx

#endif  // QX_KEYFILE_HEADER_H_
