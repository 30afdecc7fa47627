// qxinspect's checks of the header and of the record's layout.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "inspect/checks.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/bytes.h"
#include "support/endian.h"
#include "support/escape.h"

namespace qx {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

namespace {

bool timeFieldsInRange(const KdbHeader& h) {
  unsigned year = loadLe16(h.year);
  // A leap second may read 60.
  if ((h.second & 0x7f) > 60 || h.minute > 59 || h.hour > 23) return false;
  if (year < 1970 || year > 9999) return false;
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(year)), std::chrono::month(h.month),
                                     std::chrono::day(h.day))
      .ok();
}

void checkTime(const KdbHeader& h, KeyFileReport& report, Findings& f) {
  report.timeStamp = format("%04u-%02u-%02u %02u:%02u:%02u", loadLe16(h.year), h.month, h.day, h.hour, h.minute,
                            h.second & 0x7fu);
  if ((h.second & 0x80) == 0)
    f.fail("header.time", format("seconds byte 0x%02x lacks bit 7", h.second));
  else if (!timeFieldsInRange(h))
    f.fail("header.time", "time stamp " + *report.timeStamp + " is out of range");
}

/// Follows one chain of (cert_len, DER) pairs, all of chain (chainSize bytes
/// of the record rec). Records each certificate found; false on the first
/// break.
bool walkChain(const uint8_t* rec, ByteReader chain, uint32_t chainSize, const std::string& alg, SectionLayout* out,
               Findings& f) {
  while (!chain.empty()) {
    size_t index = out->certs.size();
    if (index == kCaCertSlots) {
      f.fail(alg + ".chain", format("chain holds more than %u certificates", kCaCertSlots));
      return false;
    }
    uint32_t certLen = 0;
    if (!chain.readU32Le(&certLen)) {
      f.fail(alg + ".chain",
             format("%zu bytes left after certificate %zu; too few for a length", chain.size(), index));
      return false;
    }
    if (certLen > DER_SLOT_SIZE) {
      f.fail(alg + ".cert_len", format("certificate %zu length %u is over %u", index, certLen, DER_SLOT_SIZE));
      return false;
    }
    ByteReader cert;
    if (!chain.readBytes(certLen, &cert)) {
      f.fail(alg + ".chain",
             format("certificate %zu (%u bytes) runs past chain_size %u", index, certLen, chainSize));
      return false;
    }
    out->certs.push_back({static_cast<size_t>(cert.data() - rec), certLen});
  }
  return true;
}

/// Walks one section from the front of rest, the record rec from there on.
/// Returns false when the record cannot be followed past it; rest is then
/// meaningless.
bool walkSection(const uint8_t* rec, ByteReader& rest, const std::string& alg, uint32_t expectedTag,
                 SectionLayout* out, SectionDetails* details, Findings& f) {
  uint32_t tag = 0, keyLen = 0, chainSize = 0;
  if (!rest.readU32Le(&tag)) {
    f.fail(alg + ".tag", "record ends before the " + alg + " section");
    return false;
  }
  if (tag != expectedTag) {
    f.fail(alg + ".tag", format("section tag is %u; expected %u", tag, expectedTag));
    return false;
  }
  if (!rest.readU32Le(&keyLen)) {
    f.fail(alg + ".key_len", "record ends before the key length");
    return false;
  }
  ByteReader key, chain;
  if (keyLen > DER_SLOT_SIZE || !rest.readBytes(keyLen, &key)) {
    f.fail(alg + ".key_len", keyLen > DER_SLOT_SIZE ? format("key length %u is over %u", keyLen, DER_SLOT_SIZE)
                                                    : format("key length %u runs past the record", keyLen));
    return false;
  }
  out->key = {static_cast<size_t>(key.data() - rec), keyLen};
  if (!rest.readU32Le(&chainSize) || !rest.readBytes(chainSize, &chain)) {
    f.fail(alg + ".chain", format("chain_size %u runs past the record", chainSize));
    return false;
  }
  details->walked = true;
  details->keyLen = keyLen;
  details->chainSize = chainSize;
  details->empty = keyLen == 0 && chainSize == 0;
  out->chainOk = walkChain(rec, chain, chainSize, alg, out, f);
  return true;
}

/// The place of the first byte that is not zero in [from, to), or to. Eight
/// bytes a step: the zero tail and the header's bitmap are most of a key
/// file, and a byte loop with an early exit is not vectorised.
size_t firstNonZero(const uint8_t* bytes, size_t from, size_t to) {
  size_t i = from;
  for (; i + 8 <= to; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if (word != 0) break;
  }
  while (i < to && bytes[i] == 0) ++i;
  return i;
}

void checkTail(const uint8_t* rec, size_t from, Findings& f) {
  const size_t i = firstNonZero(rec, std::min<size_t>(from, CA_RECORD_SIZE), CA_RECORD_SIZE);
  if (i < CA_RECORD_SIZE) {
    f.fail("record.tail",
           format("record byte %zu after the serialised data is 0x%02x; the tail must be zero", i, rec[i]));
  }
}

}  // namespace

void checkHeader(const uint8_t* file, KeyFileReport& report, Findings& f) {
  KdbHeader h;
  std::memcpy(&h, file, sizeof h);
  if (std::memcmp(h.magic, "KBOX", sizeof h.magic) != 0) f.fail("header.magic", "magic is not \"KBOX\"");
  if (loadLe16(h.headerSize) != kKdbHeaderSize)
    f.fail("header.header_size", format("header size is %u; expected %u", loadLe16(h.headerSize), kKdbHeaderSize));
  checkTime(h, report, f);
  uint32_t itemSize = loadLe16(h.keyItemSize) | (static_cast<uint32_t>(h.keyItemSizeHigh) << 16);
  if (itemSize != CA_RECORD_SIZE)
    f.fail("header.item_size", format("item size is %u; expected %u", itemSize, CA_RECORD_SIZE));
  uint32_t count = loadLe32(h.flashKeyNum), copy = loadLe32(h.flashKeyNumCopy);
  if (count != copy) f.fail("header.key_count", format("key counts differ: %u and %u", count, copy));
  if (const size_t i = firstNonZero(h.slotBitmap, 0, kKdbSlotBitmapSize); i < kKdbSlotBitmapSize) {
    f.fail("header.bitmap", format("slot bitmap byte %u is 0x%02x; every byte must be zero", static_cast<unsigned>(i),
                                   h.slotBitmap[i]));
  }
}

void checkHeaderCrc(const uint8_t* file, Findings& f) {
  uint32_t stored = loadLe32(file + kKdbCrcCovered);
  uint32_t computed = CRC32(file, kKdbCrcCovered, nullptr);
  if (stored != computed)
    f.digests.push_back({"header.crc", format("CRC is %08x; the header's bytes give %08x", stored, computed)});
}

void checkRecordSha(const InspectContext& ctx, const uint8_t* file, Findings& f) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const uint8_t* stored = file + offsetof(KdbHeader, recordSha256);
  if (EVP_Digest(file + kKdbHeaderSize, CA_RECORD_SIZE, digest, &len, ctx.sha256(), nullptr) != 1 ||
      len != sizeof(KdbHeader::recordSha256)) {
    f.digests.push_back({"header.sha256", "SHA-256 of the record could not be computed"});
  } else if (std::memcmp(digest, stored, len) != 0) {
    f.digests.push_back({"header.sha256", "SHA-256 field does not match the record"});
  }
}

void checkRecord(const uint8_t* rec, const std::string& path, KeyFileReport& report, SectionLayout* rsa,
                 SectionLayout* ec, Findings& f) {
  // The head, field by field in the record's order.
  ByteReader rest(rec, CA_RECORD_SIZE), magic, reserved;
  uint32_t dataSize = 0, realSize = 0, idLen = 0;
  rest.readBytes(kCaRecMagicSize, &magic);
  rest.readU32Le(&dataSize);
  rest.readU32Le(&realSize);
  rest.readBytes(kCaRecReservedSize, &reserved);
  rest.readU32Le(&idLen);
  static constexpr uint8_t kMagic[kCaRecMagicSize] = {'C', 'A', 0};
  if (!magic.sameAs(kMagic, sizeof kMagic)) f.fail("record.magic", "magic is not \"CA\\0\"");
  if (dataSize != CA_RECORD_SIZE)
    f.fail("record.data_size", format("data_size is %u; expected %u", dataSize, CA_RECORD_SIZE));
  bool realSizeInRange = realSize >= kCaRecMinSize && realSize <= CA_RECORD_SIZE;
  if (!realSizeInRange)
    f.fail("record.real_size", format("real_size is %u; it must lie between %u and %u", realSize, kCaRecMinSize,
                                      CA_RECORD_SIZE));
  for (size_t i = 0; i < reserved.size(); ++i) {
    if (reserved.data()[i] != 0) {
      f.fail("record.reserved", format("reserved byte %zu is 0x%02x; expected zero", kCaRecReserved + i,
                                       reserved.data()[i]));
      break;
    }
  }

  ByteReader idBytes;
  if (idLen > kCaDeviceIdMax || !rest.readBytes(idLen, &idBytes)) {
    // Everything behind the identifier is placed by its length: stop here.
    f.fail("record.device_id", format("identifier length %u is over %u", idLen, kCaDeviceIdMax));
    return;
  }
  std::string id(reinterpret_cast<const char*>(idBytes.data()), idLen);
  report.deviceId = id;
  const std::string expected(deviceIdOfKeyFilePath(path));
  if (id != expected)
    f.fail("record.device_id",
           "identifier \"" + escapeToAscii(id) + "\" differs from the file name's \"" + escapeToAscii(expected) + "\"");

  bool walked = walkSection(rec, rest, "rsa", CA_TAG_RSA, rsa, &report.rsa, f) &&
                walkSection(rec, rest, "ec", CA_TAG_EC, ec, &report.ec, f);
  const size_t pos = static_cast<size_t>(rest.data() - rec);
  if (walked && realSizeInRange && pos != realSize)
    f.fail("record.real_size", format("the sections end at byte %zu but real_size is %u", pos, realSize));
  // The tail lies past both the data walked and the length declared, so that
  // one wrong length is not reported a second time as a dirty tail.
  if (walked)
    checkTail(rec, realSizeInRange ? std::max<size_t>(pos, realSize) : pos, f);
  else if (realSizeInRange)
    checkTail(rec, realSize, f);
}

}  // namespace qx
