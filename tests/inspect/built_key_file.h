// Key files built without the packer, field by field, for qxinspect's
// tests: each field's offset is known, so that a test can change one byte
// of it and reseal the file.
#ifndef QX_TESTS_INSPECT_BUILT_KEY_FILE_H_
#define QX_TESTS_INSPECT_BUILT_KEY_FILE_H_

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "inspect/inspect.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "reuse_testutil.h"
#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx::test::built {

using Bytes = std::vector<uint8_t>;

inline PkeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

/// The key's type-specific DER: PKCS#1 for RSA, SEC 1 for EC.
inline Bytes keyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  EXPECT_GT(len, 0);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

/// The key as PKCS#8 PrivateKeyInfo DER.
inline Bytes pkcs8Der(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(i2d_PKCS8PrivateKeyInfo_bio(bio.get(), key), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + len);
}

/// One key section's DER items: the key's and its chain's.
using Section = RecordSection;

inline const Section& rsaSection() {
  static const Section s = derSection(test::rsaTestKey());
  return s;
}

inline const Section& ecSection() {
  static const Section s = derSection(test::ecTestKey());
  return s;
}

/// A key file and where its builder put each field (file offsets), named
/// "rsa.key_len", "ec.cert1", ...
struct KeyFile {
  Bytes bytes;
  std::map<std::string, size_t> at;
};

inline constexpr uint8_t kRunKey[16] = {0x5a, 0xa5, 0x3c, 0xc3, 0x11, 0x22, 0x33, 0x44,
                                 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

/// Recomputes the header's SHA-256 of the record and then its CRC, so that a
/// deliberate change inside the record is seen by the other checks only.
inline void reseal(Bytes& file) {
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(file.data() + kKdbHeaderSize, CA_RECORD_SIZE, file.data() + offsetof(KdbHeader, recordSha256),
                       &len, EVP_sha256(), nullptr),
            1);
  storeLe32(file.data() + kKdbCrcCovered, CRC32(file.data(), kKdbCrcCovered, nullptr));
}

/// Serialises a record and its header as the key file format lays them out:
/// written at 09:05:30 on 7 March 2015.
inline KeyFile buildKeyFile(const std::string& id, const Section& rsa, const Section& ec) {
  KeyFile kf;
  kf.bytes.assign(kKeyFileSize, 0);
  uint8_t* file = kf.bytes.data();
  test::RecordFields fields;
  const Bytes record = test::recordBytes(id, {rsa.key, rsa.certs}, {ec.key, ec.certs}, &fields);
  std::memcpy(file + kKdbHeaderSize, record.data(), record.size());
  for (const auto& [name, offset] : fields) kf.at[name] = kKdbHeaderSize + offset;

  KdbHeader h{};
  std::memcpy(h.magic, "KBOX", 4);
  storeLe16(h.headerSize, kKdbHeaderSize);
  h.second = 30 | 0x80;
  h.minute = 5;
  h.hour = 9;
  h.day = 7;
  h.month = 3;
  storeLe16(h.year, 2015);
  storeLe32(h.flashKeyNum, 100000);
  storeLe32(h.flashKeyNumCopy, 100000);
  storeLe16(h.keyItemSize, static_cast<uint16_t>(CA_RECORD_SIZE));
  std::memcpy(h.runKey, kRunKey, sizeof kRunKey);
  std::memcpy(file, &h, sizeof h);
  reseal(kf.bytes);
  return kf;
}

inline InspectContext& context() {
  static InspectContext ctx;
  static const bool opened = [] {
    std::string error;
    return ctx.open(&error);
  }();
  EXPECT_TRUE(opened);
  return ctx;
}

inline KeyFileReport inspect(const std::string& path, const Bytes& bytes) {
  return inspectKeyFile(context(), path, bytes.data(), bytes.size());
}

inline std::vector<std::string> checksOf(const KeyFileReport& r) {
  std::vector<std::string> out;
  for (const InspectFailure& f : r.failures) out.push_back(f.check);
  return out;
}

inline std::string hex(const uint8_t* data, size_t len) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}


}  // namespace qx::test::built

#endif  // QX_TESTS_INSPECT_BUILT_KEY_FILE_H_
