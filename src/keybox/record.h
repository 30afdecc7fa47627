#ifndef QX_KEYBOX_RECORD_H_
#define QX_KEYBOX_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/printout.h"

namespace qx {

inline constexpr int32_t KEY_ALGO_ECDSA = 100;
inline constexpr int32_t KEY_ALGO_RSA = 101;
inline constexpr int32_t KEY_FORMAT_PEM = 100;

inline constexpr size_t kDeviceIdSize = 32;     // bytes of identifier the record holds
inline constexpr size_t kPemTextSize = 3072;    // bytes of PEM text per field
inline constexpr size_t kCertSlotsPerKey = 8;   // certificate slots per key block

/// One certificate of a key block as the document gave it: the PEM text,
/// filled from its first byte, and the number of bytes stored.
struct PemCertSlot {
  int32_t format;           // KEY_FORMAT_PEM when the element said "pem", else 0
  uint32_t len;             // bytes stored in pem
  uint8_t pem[kPemTextSize];
};

/// One key of a keybox: its private key's PEM text, the declared number of
/// certificates and up to eight certificate texts. The block's place in the
/// record fixes the algorithm; the codes only record what the document said.
struct KeyBlock {
  int32_t algorithm;        // KEY_ALGO_* once a Key tag selected the block
  int32_t privateKeyFormat; // KEY_FORMAT_PEM when the element said "pem"
  uint32_t privateKeyLen;   // bytes stored in privateKeyPem
  uint8_t privateKeyPem[kPemTextSize];
  uint32_t numberOfCertificates;  // as declared, not a count of filled slots
  PemCertSlot certificates[kCertSlotsPerKey];
};

/// The in-memory image of one Keybox element while the reader fills it:
/// 55488 bytes with no gaps, integers in host (little-endian) order. Its size
/// is printed at start-up and is the block size of the record ciphers.
struct KeyboxRecord {
  uint8_t deviceID[kDeviceIdSize];  // no terminator when all 32 bytes are used
  KeyBlock ecdsaKey;
  KeyBlock rsaKey;
};

static_assert(sizeof(PemCertSlot) == 3080);
static_assert(offsetof(PemCertSlot, len) == 4 && offsetof(PemCertSlot, pem) == 8);
static_assert(sizeof(KeyBlock) == 27728);
static_assert(offsetof(KeyBlock, privateKeyLen) == 8);
static_assert(offsetof(KeyBlock, privateKeyPem) == 12);
static_assert(offsetof(KeyBlock, numberOfCertificates) == 3084);
static_assert(offsetof(KeyBlock, certificates) == 3088);
static_assert(sizeof(KeyboxRecord) == 55488);
static_assert(offsetof(KeyboxRecord, ecdsaKey) == 32);
static_assert(offsetof(KeyboxRecord, rsaKey) == 27760);

/// What the reader learnt about the current keybox that the fixed record
/// cannot hold: the identifier kept whole (for messages, even when it is too
/// long for the record), the first limit the keybox broke, and what it found
/// odd but packs all the same. A keybox with a refusal is reported and
/// skipped instead of converted, its warnings unsaid.
struct KeyboxNotes {
  std::string deviceId;               // the identifier as the document gave it first
  std::string refusal;                // empty while everything fits
  std::vector<std::string> warnings;  // each the rest of a line "Warning: keybox \"<id>\" ..."
};

/// One Keybox element as the reader hands it on: the record, its notes, where
/// it stood, and the reader's own messages from while it was being filled
/// (they come before the keybox's lines). The reader fills one value at a
/// time and gives it away at the element's end tag; whoever holds it then
/// owns it. Values are reused from keybox to keybox, so the strings keep
/// their capacity.
struct ParsedKeybox {
  KeyboxRecord record;
  KeyboxNotes notes;
  uint32_t dataFile = 0;  // which data file of the run, counted from 0
  int32_t index = -1;     // the file's Keybox count before the end tag, less one: its place in the file
  int32_t declared = 0;   // the file's declared count as read so far
  Printout before;        // the reader's messages that come before this keybox's lines
};

/// Clears the record (all 55488 bytes) and its notes; the position and the
/// messages before it are the reader's.
void initElm(ParsedKeybox* keybox);

/// Records the first reason to refuse the keybox; later ones are dropped.
void refuseKeybox(KeyboxNotes* notes, const std::string& reason);

/// Wipes both private key texts of record, all 3072 bytes of each: they are
/// secrets, and have done their work once the record is serialised.
void wipePrivateKeys(KeyboxRecord* record);

}  // namespace qx

#endif  // QX_KEYBOX_RECORD_H_
