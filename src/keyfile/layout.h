// The key file's layout: every size and offset of the header and of the CA
// record behind it, and the key file's name. The writer, the record's
// serialiser and the inspector all take them from here.
#ifndef QX_KEYFILE_LAYOUT_H_
#define QX_KEYFILE_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

// ---- the header ----
inline constexpr uint32_t kKdbHeaderSize = 12576;  // also the record's offset
inline constexpr uint32_t kKdbCrcCovered = 12572;  // bytes before headerCrc
inline constexpr uint32_t kKdbSlotBitmapSize = 12500;
inline constexpr size_t kSha256Size = 32;           // the record's SHA-256 in the header
inline constexpr size_t kRunKeySize = 16;

// ---- the CA record ----
/// The record's size, which the header also gives as its item size.
inline constexpr uint32_t CA_RECORD_SIZE = 37004;
inline constexpr uint32_t DER_SLOT_SIZE = 2048;
inline constexpr uint32_t CA_TAG_RSA = 1;
inline constexpr uint32_t CA_TAG_EC = 3;
inline constexpr uint32_t kCaCertSlots = 8;
inline constexpr uint32_t kCaDeviceIdMax = 32;

// Offsets of the record's fixed head. The sections that follow are
// length-prefixed: tag, key_len, key DER, chain_size, then chain_size bytes
// of (cert_len, cert DER) pairs; bytes from real_size on are zero.
inline constexpr size_t kCaRecMagic = 0;          // "CA\0"
inline constexpr size_t kCaRecMagicSize = 3;
inline constexpr size_t kCaRecDataSize = 3;       // 37004
inline constexpr size_t kCaRecRealSize = 7;       // serialised length L
inline constexpr size_t kCaRecReserved = 11;      // 5 zero bytes
inline constexpr size_t kCaRecReservedSize = 5;
inline constexpr size_t kCaRecDeviceIdSize = 16;  // n, 0 to 32
inline constexpr size_t kCaRecDeviceId = 20;      // n bytes, no terminator
inline constexpr uint32_t kCaRecMinSize = 44;     // empty identifier, empty sections
inline constexpr uint32_t kCaCertLenSize = 4;     // the cert_len before each certificate of a chain

// ---- the file ----
inline constexpr uint32_t kKeyFileSize = kKdbHeaderSize + CA_RECORD_SIZE;  // 49580
/// A temporary key file is ".<deviceId>.kdb." and six letters or digits:
/// it never ends in the suffix, so nothing takes it for a key file.
inline constexpr char kTempKeyFileInfix[] = ".kdb.";
inline constexpr std::string_view kKeyFileSuffix(kTempKeyFileInfix, sizeof kTempKeyFileInfix - 2);

/// Composes "<dir>/<deviceId>.kdb" into out (size bytes). False, with out
/// empty, when it does not fit.
bool composeKeyFilePath(std::string_view dir, std::string_view deviceId, char* out, size_t size);

/// Whether name (no directory) is a key file's: it ends in ".kdb". An
/// identifier may start with a dot, and an empty one gives ".kdb" itself.
inline bool isKeyFileName(std::string_view name) {
  return name.size() >= kKeyFileSuffix.size() && name.substr(name.size() - kKeyFileSuffix.size()) == kKeyFileSuffix;
}

/// The identifier that a key file's path names: its last component without
/// ".kdb" (the component whole when it does not end so).
inline std::string_view deviceIdOfKeyFilePath(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (isKeyFileName(name)) name.remove_suffix(kKeyFileSuffix.size());
  return name;
}

}  // namespace qx

#endif  // QX_KEYFILE_LAYOUT_H_
