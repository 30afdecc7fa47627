#include "inspect/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "inspect/report.h"
#include "inspect/run_report_check.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "support/json_text.h"
#include "support/ossl_ptr.h"
#include "json_report_testutil.h"
#include "key_forms.h"
#include "support/key_check.h"
#include "testutil.h"

namespace qx {
namespace {

using test::jsonReport;

using Bytes = std::vector<uint8_t>;


// ---- building key files without the packer ----

PkeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

/// The key's type-specific DER: PKCS#1 for RSA, SEC 1 for EC.
Bytes keyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);
  EXPECT_GT(len, 0);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Bytes pkcs8Der(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(i2d_PKCS8PrivateKeyInfo_bio(bio.get(), key), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return Bytes(data, data + len);
}

Bytes certDer(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_TRUE(cert);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

/// One key section's DER items.
struct Section {
  Bytes key;
  std::vector<Bytes> certs;
};

Section fixtureSection(const test::TestKey& k) {
  Section s;
  s.key = keyDer(readKey(k.keyPem).get());
  for (const std::string& pem : k.certPems) s.certs.push_back(certDer(pem));
  return s;
}

const Section& rsaSection() {
  static const Section s = fixtureSection(test::rsaTestKey());
  return s;
}

const Section& ecSection() {
  static const Section s = fixtureSection(test::ecTestKey());
  return s;
}

/// A key file and where its builder put each field (file offsets), named
/// "rsa.key_len", "ec.cert1", ...
struct KeyFile {
  Bytes bytes;
  std::map<std::string, size_t> at;
};

constexpr uint8_t kRunKey[16] = {0x5a, 0xa5, 0x3c, 0xc3, 0x11, 0x22, 0x33, 0x44,
                                 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};

/// Recomputes the header's SHA-256 of the record and then its CRC, so that a
/// deliberate change inside the record is seen by the other checks only.
void reseal(Bytes& file) {
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(file.data() + kKdbHeaderSize, CA_RECORD_SIZE, file.data() + offsetof(KdbHeader, recordSha256),
                       &len, EVP_sha256(), nullptr),
            1);
  storeLe32(file.data() + kKdbCrcCovered, CRC32(file.data(), kKdbCrcCovered, nullptr));
}

/// Serialises a record and its header as the key file format lays them out:
/// written at 09:05:30 on 7 March 2015.
KeyFile buildKeyFile(const std::string& id, const Section& rsa, const Section& ec) {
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

InspectContext& context() {
  static InspectContext ctx;
  static const bool opened = [] {
    std::string error;
    return ctx.open(&error);
  }();
  EXPECT_TRUE(opened);
  return ctx;
}

KeyFileReport inspect(const std::string& path, const Bytes& bytes) {
  return inspectKeyFile(context(), path, bytes.data(), bytes.size());
}

std::vector<std::string> checksOf(const KeyFileReport& r) {
  std::vector<std::string> out;
  for (const InspectFailure& f : r.failures) out.push_back(f.check);
  return out;
}

std::string hex(const uint8_t* data, size_t len) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < len; ++i) {
    snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

// ---- the checks on built files ----

TEST(InspectTest, CorrectFileInspectsCleanWithItsDetails) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  KeyFileReport r = inspect("out/dev-1.kdb", kf.bytes);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(checksOf(r), std::vector<std::string>{});
  EXPECT_EQ(r.timeStamp, "2015-03-07 09:05:30");
  EXPECT_EQ(r.deviceId, "dev-1");
  EXPECT_EQ(r.rsa.algorithm, "RSA");
  EXPECT_EQ(r.rsa.bits, 2048);
  EXPECT_EQ(r.ec.algorithm, "EC");
  EXPECT_EQ(r.ec.bits, 256);
  EXPECT_EQ(r.ec.curve, "prime256v1");
  ASSERT_EQ(r.rsa.certs.size(), 3u);
  ASSERT_EQ(r.ec.certs.size(), 3u);
  EXPECT_EQ(r.rsa.certs[0].subject, "CN=rsa test device,O=qx test");
  EXPECT_EQ(r.rsa.certs[0].issuer, "CN=rsa test intermediate,O=qx test");
  EXPECT_EQ(r.ec.certs[2].subject, "CN=ec test root,O=qx test");
  EXPECT_EQ(r.ec.certs[2].issuer, "CN=ec test root,O=qx test");
  EXPECT_EQ(r.rsa.certs[1].notAfter.size(), strlen("2124-01-01T00:00:00Z"));
}

TEST(InspectTest, IdentifierIsTheFileNameWithoutSuffix) {
  const std::string id32(32, 'x');
  KeyFile full = buildKeyFile(id32, rsaSection(), ecSection());
  EXPECT_TRUE(inspect(id32 + ".kdb", full.bytes).ok);
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  EXPECT_TRUE(inspect("/a/b/dev-1", kf.bytes).ok);
  EXPECT_EQ(checksOf(inspect("dev-2.kdb", kf.bytes)), std::vector<std::string>{"record.device_id"});
  EXPECT_EQ(checksOf(inspect("dev-1.kdb.kdb", kf.bytes)), std::vector<std::string>{"record.device_id"});
}

/// One changed byte and the checks it must fail, in order. Offsets are named
/// fields of the built file plus a step; the byte is XORed with mask.
struct Corruption {
  const char* region;
  const char* field;  // a name from KeyFile::at, or "" for a file offset
  long step;          // added to the field's offset, or the file offset itself
  uint8_t mask;
  std::vector<std::string> checks;
};

TEST(InspectTest, OneChangedByteFailsTheCheckForItsRegion) {
  const std::string crc = "header.crc", sha = "header.sha256";
  const size_t recordEnd = kKeyFileSize;
  const std::vector<Corruption> table = {
      {"header magic", "", 0, 0x20, {"header.magic", crc}},
      {"header size", "", 4, 0x01, {"header.header_size", crc}},
      {"seconds without bit 7", "", 6, 0x80, {"header.time", crc}},
      {"month 15", "", 11, 0x0c, {"header.time", crc}},
      {"item size high byte", "", 9, 0x01, {"header.item_size", crc}},
      {"item size low half", "", 22, 0x01, {"header.item_size", crc}},
      {"key count copy", "", 18, 0x01, {"header.key_count", crc}},
      {"slot bitmap", "", 72 + 6000, 0x01, {"header.bitmap", crc}},
      {"SHA-256 field", "", 24 + 31, 0x01, {sha, crc}},
      {"CRC field", "", kKdbCrcCovered + 3, 0x80, {crc}},
      {"record magic", "", kKdbHeaderSize + 1, 0x01, {"record.magic", sha}},
      {"record data_size", "", kKdbHeaderSize + kCaRecDataSize, 0x01, {"record.data_size", sha}},
      {"record real_size", "", kKdbHeaderSize + kCaRecRealSize, 0x01, {"record.real_size", sha}},
      {"record reserved", "", kKdbHeaderSize + kCaRecReserved + 4, 0x01, {"record.reserved", sha}},
      {"identifier length", "device_id_size", 0, 0x40, {"record.device_id", sha}},
      {"identifier byte", "device_id", 4, 0x01, {"record.device_id", sha}},
      {"rsa tag", "rsa.tag", 0, 0x02, {"rsa.tag", sha}},
      {"ec tag", "ec.tag", 0, 0x02, {"ec.tag", sha}},
      {"rsa key length", "rsa.key_len", 1, 0x10, {"rsa.key_len", sha}},
      {"ec certificate length", "ec.cert1_len", 1, 0x08, {"ec.cert_len", sha}},
      // The EC section then starts one byte off.
      {"rsa chain_size", "rsa.chain_size", 0, 0x01, {"rsa.chain", "ec.tag", sha}},
      {"ec chain_size", "ec.chain_size", 1, 0x01, {"ec.chain", "record.real_size", sha}},
      {"tail", "", static_cast<long>(recordEnd) - 1, 0x01, {"record.tail", sha}},
      {"rsa key DER tag", "rsa.key", 0, 0x01, {"rsa.key", sha}},
      {"rsa key modulus", "rsa.key", 100, 0x01, {"rsa.key", sha}},
      {"ec private scalar", "ec.key", 10, 0x01, {"ec.key", sha}},
      {"rsa certificate DER tag", "rsa.cert1", 0, 0x01, {"rsa.cert", sha}},
      {"ec certificate signature", "ec.cert1_len", -1, 0x01, {"ec.issuer", sha}},
  };
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  ASSERT_TRUE(inspect("dev-1.kdb", kf.bytes).ok);
  for (const Corruption& c : table) {
    SCOPED_TRACE(c.region);
    size_t offset = static_cast<size_t>(c.step);
    if (*c.field != '\0') {
      ASSERT_EQ(kf.at.count(c.field), 1u);
      // A step of -1 before ec.cert1_len is the last byte of certificate 0,
      // inside its signature.
      offset = static_cast<size_t>(static_cast<long>(kf.at.at(c.field)) + c.step);
    }
    ASSERT_LT(offset, kf.bytes.size());
    Bytes bad = kf.bytes;
    bad[offset] ^= c.mask;
    KeyFileReport r = inspect("dev-1.kdb", bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(checksOf(r), c.checks);
  }
}

// The context keeps the certificates that files repeat and the links found
// good between them: a file whose repeated certificates differ from the ones
// kept, in any byte, gets the report a context that never saw a file gives.
TEST(InspectTest, AContextThatKeptCertificatesReportsAsAFreshOne) {
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  struct Change {
    const char* what;
    std::string field;  // where the byte lies: a field, and a step from it
    long step;
    uint8_t mask;
    bool passes;
  };
  const long ecRootLast = static_cast<long>(ecSection().certs[2].size()) - 1;
  const std::vector<Change> changes = {
      {"none", "", -1, 0, true},
      {"rsa intermediate's signature", "rsa.cert2_len", -1, 0x01, false},
      {"none, after it", "", -1, 0, true},
      // A root signs itself: a changed bit in its signature fails it.
      {"rsa root's signature", "ec.tag", -1, 0x01, false},
      {"ec intermediate's DER tag", "ec.cert1", 0, 0x01, false},
      {"ec root's signature", "ec.cert2", ecRootLast, 0x01, false},
      // The root's issuer name, which the report shows as changed.
      {"ec root's issuer name", "ec.cert2", 60, 0x01, true},
      {"ec root's subject name", "ec.cert2", 160, 0x01, false},
      {"none, at the end", "", -1, 0, true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    Bytes bytes = kf.bytes;
    if (!c.field.empty()) {
      ASSERT_EQ(kf.at.count(c.field), 1u);
      bytes.at(static_cast<size_t>(static_cast<long>(kf.at.at(c.field)) + c.step)) ^= c.mask;
      reseal(bytes);
    }
    InspectContext fresh;
    std::string error;
    ASSERT_TRUE(fresh.open(&error)) << error;
    const KeyFileReport expected = inspectKeyFile(fresh, "out/dev-1.kdb", bytes.data(), bytes.size());
    EXPECT_EQ(expected.ok, c.passes);
    for (int round = 0; round < 2; ++round) {  // filling the cache, then from it
      const KeyFileReport r = inspect("out/dev-1.kdb", bytes);
      EXPECT_EQ(jsonReport({r}, false), jsonReport({expected}, false));
      EXPECT_EQ(humanReport(r, false), humanReport(expected, false));
    }
  }
}

// The same over the bytes of the repeated certificates, a byte in every few:
// whatever the change, the report of a context that has kept the good
// certificates (and the links between them) is that of a fresh context.
TEST(InspectTest, AChangeAnywhereInARepeatedCertificateReportsAsAFreshContextDoes) {
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  ASSERT_TRUE(inspect("out/dev-1.kdb", kf.bytes).ok);  // the good chains kept
  const struct {
    const char* field;
    size_t len;
  } certs[] = {{"rsa.cert1", rsaSection().certs[1].size()},
               {"rsa.cert2", rsaSection().certs[2].size()},
               {"ec.cert1", ecSection().certs[1].size()},
               {"ec.cert2", ecSection().certs[2].size()}};
  for (const auto& cert : certs) {
    ASSERT_EQ(kf.at.count(cert.field), 1u);
    for (size_t i = 0; i < cert.len; i += 23) {
      SCOPED_TRACE(std::string(cert.field) + " byte " + std::to_string(i));
      Bytes bytes = kf.bytes;
      bytes[kf.at.at(cert.field) + i] ^= 0x04;
      reseal(bytes);
      const KeyFileReport r = inspect("out/dev-1.kdb", bytes);
      InspectContext fresh;
      std::string error;
      ASSERT_TRUE(fresh.open(&error)) << error;
      const KeyFileReport expected = inspectKeyFile(fresh, "out/dev-1.kdb", bytes.data(), bytes.size());
      ASSERT_EQ(jsonReport({r}, false), jsonReport({expected}, false));
      // The good file again, from what the context kept.
      ASSERT_TRUE(inspect("out/dev-1.kdb", kf.bytes).ok);
    }
  }
}

// ---- DER surgery on the fixtures' device certificates ----

/// The elements inside the constructed DER element der (definite lengths).
std::vector<Bytes> children(const Bytes& der) {
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())) & 0x80, 0);
  const unsigned char* end = p + len;
  std::vector<Bytes> out;
  while (p < end) {
    const unsigned char* start = p;
    long inner = 0;
    EXPECT_EQ(ASN1_get_object(&p, &inner, &tag, &cls, end - p) & 0x80, 0);
    p += inner;
    out.emplace_back(start, p);
  }
  return out;
}

/// One DER element: tag, shortest length, contents.
Bytes element(uint8_t tag, const Bytes& contents) {
  const size_t n = contents.size();
  Bytes out = n < 0x80    ? Bytes{tag, static_cast<uint8_t>(n)}
              : n < 0x100 ? Bytes{tag, 0x81, static_cast<uint8_t>(n)}
                          : Bytes{tag, 0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes joined(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

/// The certificate with its TBS fields changed by edit; its signature is
/// left as it was.
template <typename Edit>
Bytes withTbs(const Bytes& cert, Edit edit) {
  std::vector<Bytes> outer = children(cert);
  std::vector<Bytes> tbs = children(outer[0]);
  edit(&tbs);
  outer[0] = element(0x30, joined(tbs));
  return element(0x30, joined(outer));
}

// The TBS fields after the optional version (the fixtures' are version 1,
// without it).
constexpr size_t kIssuerField = 2, kSubjectField = 4, kKeyInfoField = 5;

Bytes& field(std::vector<Bytes>* tbs, size_t index) { return tbs->at(index + (tbs->at(0).at(0) == 0xA0 ? 1 : 0)); }

Bytes withKeyInfo(const Bytes& cert, const Bytes& keyInfo) {
  return withTbs(cert, [&](std::vector<Bytes>* tbs) { field(tbs, kKeyInfoField) = keyInfo; });
}

Bytes keyInfoOf(const Bytes& cert) {
  std::vector<Bytes> tbs = children(children(cert).at(0));
  return field(&tbs, kKeyInfoField);
}

/// The key info of cert with its public key (the BIT STRING's bytes after the
/// unused-bits octet) and its algorithm changed.
Bytes editedKeyInfo(const Bytes& cert, const std::function<void(Bytes* algorithm, Bytes* key)>& edit) {
  std::vector<Bytes> parts = children(keyInfoOf(cert));
  const Bytes& bits = parts[1];
  Bytes key(bits.begin() + (bits[1] < 0x80 ? 2 : 2 + (bits[1] & 0x7f)) + 1, bits.end());
  edit(&parts[0], &key);
  key.insert(key.begin(), 0x00);
  return element(0x30, joined({parts[0], element(0x03, key)}));
}

/// The P-256 point of the EC device certificate in its compressed form.
Bytes compressedEcPoint(const Bytes& uncompressed) {
  EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  EcPointPtr point(EC_POINT_new(group.get()));
  EXPECT_EQ(EC_POINT_oct2point(group.get(), point.get(), uncompressed.data(), uncompressed.size(), nullptr), 1);
  Bytes out(33);
  EXPECT_EQ(EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size(), nullptr),
            out.size());
  return out;
}

// Device certificates whose key is unusual, each in its section of an
// otherwise good file: the report is the one of a context that decodes
// every certificate with its key, as the library does by itself, whichever
// way the faster path goes (the key info as the key's own, or anything else).
TEST(InspectTest, DeviceCertificatesWithUnusualKeysReportAsTheLibraryAlone) {
  const Bytes& rsaDevice = rsaSection().certs[0];
  const Bytes& ecDevice = ecSection().certs[0];
  const auto rsaKey = [&](const std::function<void(Bytes*, Bytes*)>& edit) {
    return withKeyInfo(rsaDevice, editedKeyInfo(rsaDevice, edit));
  };
  struct Case {
    const char* what;
    bool rsa;  // the RSA section's device certificate, else the EC one's
    Bytes cert;
    bool keyMatches;
    bool signatureVerifies;
  };
  const std::vector<Case> cases = {
      {"rsa: as written", true, rsaDevice, true, true},
      {"rsa: the EC device's key", true, withKeyInfo(rsaDevice, keyInfoOf(ecDevice)), false, false},
      {"rsa: a changed modulus byte", true, rsaKey([](Bytes*, Bytes* key) { (*key)[40] ^= 0x10; }), false, false},
      {"rsa: no NULL after rsaEncryption", true,
       rsaKey([](Bytes* algorithm, Bytes*) { *algorithm = element(0x30, children(*algorithm)[0]); }), true, false},
      {"rsa: the modulus with a needless zero byte", true,
       rsaKey([](Bytes*, Bytes* key) {
         std::vector<Bytes> ne = children(*key);
         Bytes n = children(element(0x30, ne[0]))[0];
         Bytes contents(n.begin() + 4, n.end());
         contents.insert(contents.begin(), 0x00);
         *key = element(0x30, joined({element(0x02, contents), ne[1]}));
       }),
       true, false},
      {"rsa: a length in more octets than needed", true,
       [&] {
         const Bytes keyInfo = keyInfoOf(rsaDevice);  // 30 82 hh ll: the same length in three octets
         Bytes longer(keyInfo.size() + 1);
         longer[0] = 0x30;
         longer[1] = 0x83;
         std::copy(keyInfo.begin() + 2, keyInfo.end(), longer.begin() + 3);
         return withKeyInfo(rsaDevice, longer);
       }(),
       true, false},
      {"rsa: a truncated key", true, rsaKey([](Bytes*, Bytes* key) { key->resize(key->size() / 2); }), false, false},
      {"rsa: an unknown algorithm", true,
       rsaKey([](Bytes* algorithm, Bytes*) {
         *algorithm = element(0x30, joined({Bytes{0x06, 0x03, 0x2a, 0x03, 0x04}, Bytes{0x05, 0x00}}));
       }),
       false, false},
      {"rsa: the key info of indefinite length", true,
       [&] {
         const Bytes keyInfo = keyInfoOf(rsaDevice);  // 30 82 hh ll, then the contents
         Bytes indefinite(keyInfo.begin() + 2, keyInfo.end());
         indefinite[0] = 0x30;
         indefinite[1] = 0x80;
         indefinite.resize(indefinite.size() + 2, 0x00);
         return withKeyInfo(rsaDevice, indefinite);
       }(),
       true, false},
      {"rsa: issued by itself", true,
       withTbs(rsaDevice, [](std::vector<Bytes>* tbs) { field(tbs, kIssuerField) = field(tbs, kSubjectField); }), true, false},
      {"ec: as written", false, ecDevice, true, true},
      {"ec: the RSA device's key", false, withKeyInfo(ecDevice, keyInfoOf(rsaDevice)), false, false},
      {"ec: the point compressed", false,
       withKeyInfo(ecDevice, editedKeyInfo(ecDevice, [](Bytes*, Bytes* key) { *key = compressedEcPoint(*key); })),
       true, false},
      {"ec: a point not on the curve", false,
       withKeyInfo(ecDevice, editedKeyInfo(ecDevice, [](Bytes*, Bytes* key) { (*key)[20] ^= 0x01; })), false, false},
  };
  InspectContext reference(InspectContext::Mode::kLibraryOnly);
  std::string error;
  ASSERT_TRUE(reference.open(&error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Section rsa = rsaSection(), ec = ecSection();
    (c.rsa ? rsa : ec).certs[0] = c.cert;
    const KeyFile kf = buildKeyFile("dev-1", rsa, ec);
    const KeyFileReport expected = inspectKeyFile(reference, "out/dev-1.kdb", kf.bytes.data(), kf.bytes.size());
    const KeyFileReport r = inspect("out/dev-1.kdb", kf.bytes);
    EXPECT_EQ(jsonReport({r}, false), jsonReport({expected}, false));
    EXPECT_EQ(humanReport(r, true), humanReport(expected, true));
    const std::vector<std::string> checks = checksOf(r);
    const std::string alg = c.rsa ? "rsa" : "ec";
    EXPECT_EQ(std::count(checks.begin(), checks.end(), alg + ".key_match") == 0, c.keyMatches);
    EXPECT_EQ(std::count(checks.begin(), checks.end(), alg + ".issuer") == 0, c.signatureVerifies);
  }
}

/// Where each INTEGER of a DER SEQUENCE of INTEGERs begins its contents,
/// with its length (definite lengths only, as the fixtures' keys have).
std::vector<std::pair<size_t, size_t>> integerContents(const Bytes& der) {
  auto length = [&](size_t* at) {
    size_t len = der.at(++*at);
    ++*at;
    if (len < 0x80) return len;
    size_t octets = len & 0x7f, value = 0;
    for (size_t i = 0; i < octets; ++i) value = value << 8 | der.at((*at)++);
    return value;
  };
  std::vector<std::pair<size_t, size_t>> out;
  size_t at = 0;
  length(&at);  // the SEQUENCE
  while (at < der.size()) {
    EXPECT_EQ(der[at], 0x02);
    const size_t len = length(&at);
    out.push_back({at, len});
    at += len;
  }
  return out;
}

// Each part of the RSA key is tied to the others: a changed byte in any of
// them still decodes and fails the consistency check, which must see every
// part as the key holds it.
TEST(InspectTest, AChangeInAnyPartOfTheRsaKeyFailsItsConsistency) {
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  const std::vector<std::pair<size_t, size_t>> parts = integerContents(rsaSection().key);
  ASSERT_EQ(parts.size(), 9u);  // the version, then n, e, d, p, q, dP, dQ, qInv
  const char* names[] = {"n", "e", "d", "p", "q", "dP", "dQ", "qInv"};
  // The library's reason for the first step each change breaks.
  const char* reasons[] = {"n does not equal p q",    "d e not congruent to 1",  "d e not congruent to 1",
                           "n does not equal p q",    "n does not equal p q",    "dmp1 not congruent to d",
                           "dmq1 not congruent to d", "iqmp not inverse of q"};
  for (size_t i = 1; i < parts.size(); ++i) {
    SCOPED_TRACE(names[i - 1]);
    Bytes bytes = kf.bytes;
    const auto [offset, len] = parts[i];
    bytes.at(kf.at.at("rsa.key") + offset + len / 2) ^= 0x02;
    reseal(bytes);
    const KeyFileReport r = inspect("out/dev-1.kdb", bytes);
    ASSERT_EQ(r.failures.size(), 1u) << humanReport(r, false);
    EXPECT_EQ(r.failures[0].check, "rsa.key");
    EXPECT_EQ(r.failures[0].message, std::string("key fails the key check: ") + reasons[i - 1]);
    EXPECT_EQ(r.rsa.bits, 2048);
  }
}

// Every key form of the table, as the key of a file: the key check's verdict
// is the library's (EVP_PKEY_check on the same DER), primality aside by
// default and with it under --thorough. A key file holds DER: a form in BER
// (an indefinite length) is no key of the file's, whatever the library's
// BER reader makes of it; nor is a key on the SM2 curve, which the library
// makes a key of its own type (not EC) and the packer refuses in every run.
TEST(InspectTest, TheKeyCheckIsTheLibrarysOnEveryKeyForm) {
  for (const bool thorough : {false, true}) {
    InspectContext ctx;
    std::string error;
    ASSERT_TRUE(ctx.open(&error)) << error;
    InspectPolicy policy;
    policy.thorough = thorough;
    ctx.setPolicy(policy);
    for (const test::KeyForm& form : test::keyForms()) {
      SCOPED_TRACE(form.name + (thorough ? " --thorough" : ""));
      const bool rsa = form.alg == "rsa";
      Section section = rsa ? rsaSection() : ecSection();
      section.key = form.der;
      const KeyFile kf = buildKeyFile("dev-1", rsa ? section : rsaSection(), rsa ? ecSection() : section);
      const KeyFileReport r = inspectKeyFile(ctx, "out/dev-1.kdb", kf.bytes.data(), kf.bytes.size());
      std::string keyFailure;
      for (const InspectFailure& failure : r.failures)
        if (failure.check == (rsa ? "rsa.key" : "ec.key")) keyFailure = failure.message;
      std::string reason;
      const bool library = checkPrivateKeyByLibrary(rsa ? KeyKind::kRsa : KeyKind::kEc, form.der.data(),
                                                    form.der.size(), &reason);
      if (form.name == "rsa indefinite length") {
        EXPECT_EQ(keyFailure, "key does not decode as a PKCS#1 RSAPrivateKey");
      } else if (form.name == "ec SM2") {
        EXPECT_EQ(keyFailure, "key does not decode as a SEC 1 ECPrivateKey");
      } else if (library || (!thorough && isPrimalityReason(reason))) {
        EXPECT_EQ(keyFailure, "");
      } else if (reason == "does not decode") {
        EXPECT_EQ(keyFailure.rfind("key does not decode as ", 0), 0u) << keyFailure;
      } else {
        EXPECT_EQ(keyFailure, "key fails the key check: " + reason);
      }
    }
  }
}

TEST(InspectTest, ExtremeLengthsStayInsideTheRecord) {
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  for (const char* field : {"device_id_size", "rsa.key_len", "rsa.chain_size", "rsa.cert0_len", "ec.key_len",
                            "ec.chain_size", "ec.cert2_len"}) {
    for (uint32_t value : {0u, 3u, 2049u, CA_RECORD_SIZE, 0x7fffffffu, 0x80000000u, 0xfffffffcu, 0xffffffffu}) {
      SCOPED_TRACE(std::string(field) + " = " + std::to_string(value));
      Bytes bad = kf.bytes;
      storeLe32(bad.data() + kf.at.at(field), value);
      reseal(bad);
      EXPECT_FALSE(inspect("dev-1.kdb", bad).ok);
    }
  }
}

TEST(InspectTest, WrongFileSizes) {
  const KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  for (size_t size : {size_t{0}, size_t{100}, size_t{kKdbHeaderSize}, size_t{kKeyFileSize - 1}}) {
    SCOPED_TRACE(size);
    Bytes cut(kf.bytes.begin(), kf.bytes.begin() + static_cast<long>(size));
    KeyFileReport r = inspect("dev-1.kdb", cut);
    EXPECT_EQ(checksOf(r), std::vector<std::string>{"file.size"});
    EXPECT_EQ(r.timeStamp.has_value(), size >= kKdbHeaderSize);  // the header is still read
  }
  Bytes longer = kf.bytes;
  longer.push_back(0);
  KeyFileReport r = inspect("dev-1.kdb", longer);
  EXPECT_EQ(checksOf(r), std::vector<std::string>{"file.size"});
  EXPECT_EQ(r.deviceId, "dev-1");
}

TEST(InspectTest, TimeStampFieldsOutOfRange) {
  struct Case {
    size_t offset;
    uint8_t value;
  };
  // seconds 61, minute 60, hour 24, day 0, 31 March -> 31 April, month 0, year 1969.
  for (Case c : std::vector<Case>{{6, 0x80 | 61}, {7, 60}, {8, 24}, {10, 0}, {11, 4}, {11, 0}, {12, 0xb1}}) {
    SCOPED_TRACE(c.offset);
    KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
    if (c.offset == 11 && c.value == 4) kf.bytes[10] = 31;
    kf.bytes[c.offset] = c.value;
    reseal(kf.bytes);
    EXPECT_EQ(checksOf(inspect("dev-1.kdb", kf.bytes)), std::vector<std::string>{"header.time"});
  }
  KeyFile leap = buildKeyFile("dev-1", rsaSection(), ecSection());
  leap.bytes[6] = 0x80 | 60;  // a leap second
  leap.bytes[10] = 29;
  leap.bytes[11] = 2;
  storeLe16(leap.bytes.data() + 12, 2016);
  reseal(leap.bytes);
  EXPECT_TRUE(inspect("dev-1.kdb", leap.bytes).ok);
}

/// Files whose digests are right but whose contents are not what a device
/// can use: each is caught by the content checks alone.
TEST(InspectTest, ContentsThatDoNotFit) {
  PkeyPtr otherEc(EVP_EC_gen("P-256"));
  ASSERT_TRUE(otherEc);
  const Section& rsa = rsaSection();
  const Section& ec = ecSection();
  struct Case {
    const char* name;
    Section rsa, ec;
    std::vector<std::string> checks;
  };
  Section otherKey = ec;
  otherKey.key = keyDer(otherEc.get());
  Section rootInterSwapped = rsa;
  std::swap(rootInterSwapped.certs[1], rootInterSwapped.certs[2]);
  Section reversed = rsa;
  std::reverse(reversed.certs.begin(), reversed.certs.end());
  Section ecKeyInRsa = rsa;
  ecKeyInRsa.key = ec.key;
  Section pkcs8 = rsa;
  pkcs8.key = pkcs8Der(readKey(test::rsaTestKey().keyPem).get());
  Section trailing = ec;
  trailing.key.push_back(0);
  Section noChain = rsa;
  noChain.certs.clear();
  Section noKey = ec;
  noKey.key.clear();
  Section nine = rsa;
  nine.certs.resize(9, rsa.certs[2]);
  Section certTrailing = ec;
  certTrailing.certs[2].push_back(0);
  const std::vector<Case> cases = {
      {"key of another pair", rsa, otherKey, {"ec.key_match"}},
      {"root and intermediate swapped", rootInterSwapped, ec, {"rsa.issuer", "rsa.issuer"}},
      {"chain reversed", reversed, ec, {"rsa.key_match", "rsa.issuer", "rsa.issuer"}},
      {"EC key in the RSA section", ecKeyInRsa, ec, {"rsa.key"}},
      {"PKCS#8 key", pkcs8, ec, {"rsa.key"}},
      {"bytes after the key", rsa, trailing, {"ec.key"}},
      {"key without a chain", noChain, ec, {"rsa.key_match"}},
      {"chain without a key", rsa, noKey, {"ec.key"}},
      {"nine certificates", nine, ec, {"rsa.chain"}},
      {"bytes after a certificate", rsa, certTrailing, {"ec.cert"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFile kf = buildKeyFile("dev-1", c.rsa, c.ec);
    EXPECT_EQ(checksOf(inspect("dev-1.kdb", kf.bytes)), c.checks);
  }
}

TEST(InspectTest, EmptySectionIsReportedNotFailed) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), Section{});
  KeyFileReport r = inspect("dev-1.kdb", kf.bytes);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.ec.walked);
  EXPECT_TRUE(r.ec.empty);
  EXPECT_FALSE(r.rsa.empty);
  EXPECT_NE(humanReport(r, false).find("  ec key: empty (no key, no certificates)\n"), std::string::npos);

  KeyFile bothEmpty = buildKeyFile("", Section{}, Section{});
  EXPECT_EQ(loadLe32(bothEmpty.bytes.data() + kKdbHeaderSize + kCaRecRealSize), kCaRecMinSize);
  EXPECT_TRUE(inspect(".kdb", bothEmpty.bytes).ok);
}

// ---- the two output forms ----

TEST(ReportTest, HumanForm) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  KeyFileReport good = inspect("out/dev-1.kdb", kf.bytes);
  EXPECT_EQ(humanReport(good, true), "out/dev-1.kdb: ok\n");
  std::string text = humanReport(good, false);
  const std::string sha = hex(kf.bytes.data() + offsetof(KdbHeader, recordSha256), 32);
  EXPECT_EQ(text.rfind("out/dev-1.kdb: ok\n  time stamp: 2015-03-07 09:05:30\n  record sha256: " + sha +
                           "\n  device id: dev-1\n"
                           "  rsa key: RSA 2048 bits\n"
                           "    certificate 0:\n"
                           "      subject: CN=rsa test device,O=qx test\n"
                           "      issuer:  CN=rsa test intermediate,O=qx test\n"
                           "      expires: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n  ec key: EC 256 bits (prime256v1)\n"), std::string::npos);

  kf.bytes[kKdbCrcCovered] ^= 1;
  kf.bytes[kKeyFileSize - 1] ^= 1;
  KeyFileReport bad = inspect("out/dev-1.kdb", kf.bytes);
  std::string badText = humanReport(bad, false);
  EXPECT_EQ(humanReport(bad, true), "out/dev-1.kdb: FAILED: record.tail: record byte 37003 after the serialised "
                                    "data is 0x01; the tail must be zero\n");
  EXPECT_NE(badText.find("\n  also failed: header.sha256: "), std::string::npos);
  EXPECT_NE(badText.find("\n  also failed: header.crc: "), std::string::npos);
}

TEST(ReportTest, BytesFromTheFileAreShownEscaped) {
  const std::string id = std::string("a\x1b[2J\\\xff", 7);
  KeyFile kf = buildKeyFile(id, rsaSection(), ecSection());
  KeyFileReport r = inspect(id + ".kdb", kf.bytes);
  EXPECT_TRUE(r.ok);
  EXPECT_NE(humanReport(r, false).find("  device id: a\\x1b[2J\\\\\\xff\n"), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(jsonReport({r}, false));
  EXPECT_EQ(j[0]["device_id"], "a\x1b[2J\\\xc3\xbf");  // the stray byte, written \u00ff, is read as U+00FF

  KeyFileReport other = inspect("x.kdb", kf.bytes);
  ASSERT_FALSE(other.failures.empty());
  EXPECT_EQ(other.failures[0].message, "identifier \"a\\x1b[2J\\\\\\xff\" differs from the file name's \"x\"");

  // The file's name as well: a line feed in it cannot make a verdict line of
  // its own, nor an escape sequence reach the terminal. JSON keeps the name.
  const std::string name = "out/ok\n\x1b[1m\x7f.kdb";
  KeyFileReport named = inspect(name, kf.bytes);
  EXPECT_EQ(humanReport(named, true).rfind("out/ok\\x0a\\x1b[1m\\x7f.kdb: FAILED: record.device_id: ", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(jsonReport({named}, true))[0]["path"], name);
}

TEST(ReportTest, JsonForm) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), Section{});
  KeyFileReport good = inspect("dev-1.kdb", kf.bytes);
  kf.bytes[0] ^= 1;
  KeyFileReport bad = inspect("dev-1.kdb", kf.bytes);
  nlohmann::json j = nlohmann::json::parse(jsonReport({good, bad}, false));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["path"], "dev-1.kdb");
  EXPECT_EQ(j[0]["ok"], true);
  EXPECT_EQ(j[0]["failures"], nlohmann::json::array());
  EXPECT_EQ(j[0]["time_stamp"], "2015-03-07 09:05:30");
  EXPECT_EQ(j[0]["device_id"], "dev-1");
  EXPECT_EQ(j[0]["rsa"]["algorithm"], "RSA");
  EXPECT_EQ(j[0]["rsa"]["bits"], 2048);
  EXPECT_EQ(j[0]["rsa"]["certificates"].size(), 3u);
  EXPECT_EQ(j[0]["rsa"]["certificates"][0]["subject"], "CN=rsa test device,O=qx test");
  EXPECT_EQ(j[0]["rsa"]["certificates"][0]["issuer"], "CN=rsa test intermediate,O=qx test");
  EXPECT_TRUE(j[0]["rsa"]["certificates"][0]["not_after"].is_string());
  EXPECT_EQ(j[0]["ec"]["empty"], true);
  EXPECT_EQ(j[1]["ok"], false);
  ASSERT_EQ(j[1]["failures"].size(), 2u);
  EXPECT_EQ(j[1]["failures"][0]["check"], "header.magic");
  EXPECT_EQ(j[1]["failures"][1]["check"], "header.crc");
  EXPECT_TRUE(j[1]["failures"][0]["message"].is_string());

  nlohmann::json quiet = nlohmann::json::parse(jsonReport({good}, true));
  EXPECT_EQ(quiet[0].size(), 3u);  // path, ok, failures

  // Written element by element, the array has the bytes of the whole
  // document dumped at once.
  for (const bool q : {false, true}) {
    const std::string streamed = jsonReport({good, bad, good}, q);
    EXPECT_EQ(streamed, nlohmann::ordered_json::parse(streamed).dump(2) + "\n");
  }
  EXPECT_EQ(jsonReport({}, false), "[]\n");
}

/// The strings of a report's tree, each standing in it as a placeholder of
/// printable ASCII, which the library writes as it is: the library lays the
/// tree out, and each string is then the one JSON string writer's.
struct TreeStrings {
  std::vector<std::string> texts;

  nlohmann::ordered_json operator()(const std::string& text) {
    texts.push_back(text);
    return "@" + std::to_string(texts.size() - 1) + "@";
  }
  std::string fill(const std::string& dump) const {
    std::string out = dump;
    for (size_t i = texts.size(); i-- > 0;) {
      const std::string placeholder = "\"@" + std::to_string(i) + "@\"";
      std::string written;
      appendJsonString(&written, texts[i]);
      const size_t at = out.find(placeholder);
      if (at != std::string::npos) out.replace(at, placeholder.size(), written);
    }
    return out;
  }
};

/// A report as the JSON library lays it out, built as its tree: the form
/// that jsonElement writes straight out.
nlohmann::ordered_json sectionTree(const SectionDetails& s, TreeStrings& str) {
  using Json = nlohmann::ordered_json;
  if (!s.walked) return nullptr;
  Json j = {{"empty", s.empty}, {"key_length", s.keyLen}, {"chain_size", s.chainSize}};
  j["algorithm"] = s.algorithm.empty() ? Json(nullptr) : str(s.algorithm);
  j["bits"] = s.algorithm.empty() ? Json(nullptr) : Json(s.bits);
  if (!s.curve.empty()) j["curve"] = str(s.curve);
  Json certs = Json::array();
  for (const CertDetails& c : s.certs) {
    if (c.decoded)
      certs.push_back(
          {{"decoded", true}, {"subject", str(c.subject)}, {"issuer", str(c.issuer)}, {"not_after", str(c.notAfter)}});
    else
      certs.push_back({{"decoded", false}});
  }
  j["certificates"] = std::move(certs);
  return j;
}

std::string reportTreeLayout(const KeyFileReport& r, bool quiet) {
  using Json = nlohmann::ordered_json;
  TreeStrings str;
  Json failures = Json::array();
  for (const InspectFailure& f : r.failures) failures.push_back({{"check", str(f.check)}, {"message", str(f.message)}});
  Json j = {{"path", str(r.path)}, {"ok", r.ok}, {"failures", std::move(failures)}};
  if (!quiet) {
    j["time_stamp"] = r.timeStamp ? str(*r.timeStamp) : Json(nullptr);
    j["record_sha256"] = r.recordSha256 ? str(*r.recordSha256) : Json(nullptr);
    j["device_id"] = r.deviceId ? str(*r.deviceId) : Json(nullptr);
    j["rsa"] = sectionTree(r.rsa, str);
    j["ec"] = sectionTree(r.ec, str);
  }
  std::string out = "  ";
  for (const char c : str.fill(j.dump(2))) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Each report, in both forms, is laid out as the JSON library lays it out,
// with its strings written by the one JSON string writer: reports read from
// files, and made-up ones with every field set, unset or holding bytes that
// need escaping.
TEST(ReportTest, JsonElementIsTheLibrarysLayoutOfTheReport) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  std::vector<KeyFileReport> reports = {inspect("out/dev-1.kdb", kf.bytes)};
  kf.bytes[kKdbHeaderSize + 40] ^= 1;
  reports.push_back(inspect("out/dev-1.kdb", kf.bytes));
  reports.push_back(inspect("out/dev-1.kdb", Bytes(kf.bytes.begin(), kf.bytes.begin() + 100)));
  reports.push_back(inspect("out/empty-ec.kdb", buildKeyFile("empty-ec", rsaSection(), Section{}).bytes));

  KeyFileReport odd;
  odd.path = "out/a \"b\" \\ \x01\x7f \xc3\xa9\xff.kdb";
  odd.failures = {{"rsa.cert", "certificate 1 does not decode as X.509"}, {"x\ty", "\xe2\x82 cut"}};
  odd.timeStamp = "2015-03-07 09:05:30";
  odd.deviceId = std::string("id\0\xff", 4);
  odd.rsa.walked = true;
  odd.rsa.keyLen = 4294967295u;
  odd.rsa.chainSize = 0;
  odd.rsa.certs = {CertDetails{}, CertDetails{true, "CN=\"q\"", "", ""}};
  odd.ec.walked = true;
  odd.ec.algorithm = "EC";
  odd.ec.bits = -1;
  odd.ec.curve = "\xff";
  reports.push_back(odd);
  KeyFileReport bare;
  reports.push_back(bare);

  for (const KeyFileReport& r : reports) {
    SCOPED_TRACE(r.path);
    for (const bool quiet : {false, true}) EXPECT_EQ(jsonElement(r, quiet), reportTreeLayout(r, quiet));
  }
}

// The digest is the header's own bytes, wrong or not, as far as the file
// holds them; a file too short for them shows none rather than a guess.
TEST(ReportTest, RecordSha256IsWhatTheHeaderHolds) {
  Bytes full = buildKeyFile("dev-1", rsaSection(), ecSection()).bytes;
  full[offsetof(KdbHeader, recordSha256) + 31] ^= 0x40;  // the field no longer matches the record
  const std::string field = hex(full.data() + offsetof(KdbHeader, recordSha256), 32);
  const struct {
    size_t size;
    bool shown;
  } cases[] = {{0, false}, {55, false}, {56, true}, {kKdbHeaderSize, true}, {kKeyFileSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const KeyFileReport r = inspect("dev-1.kdb", Bytes(full.begin(), full.begin() + static_cast<long>(c.size)));
    EXPECT_EQ(r.recordSha256, c.shown ? std::optional<std::string>(field) : std::nullopt);
    EXPECT_EQ(humanReport(r, false).find("\n  record sha256: " + field + "\n") != std::string::npos, c.shown);
    const nlohmann::json j = nlohmann::json::parse(jsonReport({r}, false))[0];
    EXPECT_EQ(j["record_sha256"], c.shown ? nlohmann::json(field) : nlohmann::json(nullptr));
    // --quiet keeps to the verdict.
    EXPECT_EQ(humanReport(r, true).find("sha256: " + field), std::string::npos);
  }
}

TEST(ReportTest, Totals) {
  const struct {
    InspectTotals totals;
    std::string human;
    std::string json;
  } cases[] = {
      {{9, 1, 0, 0, false}, "qxinspect: 10 files, 9 passed, 1 failed\n",
       R"({"files":10,"passed":9,"failed":1,"not_read":0})"},
      {{1, 0, 2, 0, false}, "qxinspect: 3 files, 1 passed, 0 failed, 2 not read\n",
       R"({"files":3,"passed":1,"failed":0,"not_read":2})"},
      {{2, 1, 0, 0, true}, "qxinspect: 3 files, 2 passed, 1 failed, 0 missing\n",
       R"({"files":3,"passed":2,"failed":1,"not_read":0,"missing":0})"},
      {{2, 0, 1, 4, true}, "qxinspect: 3 files, 2 passed, 0 failed, 1 not read, 4 missing\n",
       R"({"files":3,"passed":2,"failed":0,"not_read":1,"missing":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanTotals(c.totals), c.human);
    // Laid out as an element of the array, in the array's own form.
    EXPECT_EQ(jsonTotals(c.totals).rfind("  {\n    \"files\": ", 0), 0u);
    EXPECT_EQ(nlohmann::json::parse(jsonTotals(c.totals)), nlohmann::json::parse(c.json));
  }
}

// ---- reading a run report ----

// A name or identifier in the report is the packer's bytes: its \u0080 to
// \u00ff escapes stand for single bytes, while the same character written
// as UTF-8 is that character.
TEST(RunReportTest, NamesAreThePackersBytes) {
  const struct {
    std::string keyFile;  // as written between the quotes
    std::string name;
  } cases[] = {
      {"out/dev-1.kdb", "dev-1.kdb"},
      {"dev-1.kdb", "dev-1.kdb"},
      {"a/b/c.kdb", "c.kdb"},
      {"out/\\u00ff.kdb", "\xff.kdb"},
      {"out/\\u00E9.kdb", "\xe9.kdb"},
      {"out/\xc3\xbf.kdb", "\xc3\xbf.kdb"},
      {"out/\\u00c3\\u00bf.kdb", "\xc3\xbf.kdb"},
      {"out/\\u0041\\u007f.kdb", "A\x7f.kdb"},
      {"out/\\\\u00ff.kdb", "\\u00ff.kdb"},  // an escaped backslash, then text
      {"out/\\\".kdb", "\".kdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    WrittenKeyFiles files;
    std::string error;
    ASSERT_TRUE(files.addLine(R"({"device_id":"x\u00ffy","status":"written","key_file":")" + c.keyFile +
                                  "\",\"record_sha256\":\"" + std::string(64, 'a') + "\"}",
                              1, "run.jsonl", &error))
        << error;
    ASSERT_EQ(files.files().size(), 1u);
    EXPECT_EQ(files.files()[0].name, c.name);
    EXPECT_EQ(files.files()[0].deviceId, "x\xffy");
    EXPECT_EQ(files.find(c.name), std::optional<size_t>(0));
  }
}

// ---- the command ----

std::string inspectorPath() { return QX_INSPECT_PATH; }

test::ProcessResult runInspector(std::vector<std::string> args) {
  args.insert(args.begin(), inspectorPath());
  return test::runProcess(args);
}

/// Writes a key file as the packer leaves one: its owner's alone (0600).
void writeBytes(const std::string& path, const Bytes& bytes) {
  test::writeFile(path, std::string(bytes.begin(), bytes.end()));
  if (chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot chmod " + path);
}

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(CommandTest, ExitStatuses) {
  test::ScopedTempDir dir;
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  writeBytes("dev-1.kdb", kf.bytes);
  kf.bytes[kKdbHeaderSize + 1] ^= 1;
  std::filesystem::create_directory("bad");
  writeBytes("bad/dev-1.kdb", kf.bytes);

  test::ProcessResult ok = runInspector({"dev-1.kdb"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind("dev-1.kdb: ok\n", 0), 0u);
  EXPECT_EQ(ok.err, "qxinspect: 1 files, 1 passed, 0 failed\n");

  test::ProcessResult failed = runInspector({"dev-1.kdb", "bad/dev-1.kdb"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "qxinspect: 2 files, 1 passed, 1 failed\n");
  EXPECT_NE(failed.out.find("\nbad/dev-1.kdb: FAILED: record.magic: "), std::string::npos);

  // The readable files are still checked and reported. A directory with no
  // key file in it is an empty batch, not a checked one.
  std::filesystem::create_directory("empty");
  test::ProcessResult missing = runInspector({"--quiet", "bad/dev-1.kdb", "nope.kdb", "dev-1.kdb", "empty"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "qxinspect: cannot read nope.kdb: No such file or directory\n"
            "qxinspect: no key file in empty\n");
  EXPECT_EQ(lineCount(missing.out), 2);
  EXPECT_EQ(missing.out.rfind("bad/dev-1.kdb: FAILED", 0), 0u);
  EXPECT_NE(missing.out.find("\ndev-1.kdb: ok\n"), std::string::npos);

  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{}, {"--json"}, {"--verbose", "dev-1.kdb"}, {"-qx", "dev-1.kdb"}}) {
    test::ProcessResult r = runInspector(usage);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: qxinspect"), std::string::npos);
  }
  test::ProcessResult help = runInspector({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: qxinspect [--json] [--quiet] [-j N] FILE|DIRECTORY...\n", 0), 0u);
  for (const char* flag : {"--version", "-V"}) {
    test::ProcessResult version = runInspector({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qxinspect " QX_VERSION "\n");
  }
  // After "--" a name that looks like an option is a file.
  EXPECT_EQ(runInspector({"--", "--json"}).err,
            "qxinspect: cannot read --json: No such file or directory\n"
            "qxinspect: 1 files, 0 passed, 0 failed, 1 not read\n");
}

TEST(CommandTest, WhatIsNotARegularFileIsRefusedUnread) {
  test::ScopedTempDir dir;
  writeBytes("dev-1.kdb", buildKeyFile("dev-1", rsaSection(), ecSection()).bytes);
  ASSERT_EQ(mkfifo("pipe.kdb", 0600), 0);
  // A writer that never writes: reading the FIFO would wait for it forever.
  const int writer = open("pipe.kdb", O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  alarm(30);  // a qxinspect that blocks ends this test instead of hanging it
  test::ProcessResult r = runInspector({"--quiet", "pipe.kdb", "/dev/zero", "dev-1.kdb"});
  alarm(0);
  close(writer);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "qxinspect: cannot read pipe.kdb: not a regular file\n"
            "qxinspect: cannot read /dev/zero: not a regular file\n");
  EXPECT_EQ(r.out, "dev-1.kdb: ok\n");
}

/// Writes a correct key file for each name into dir, named "<id>.kdb".
void writeKeyFiles(const std::string& dir, const std::vector<std::string>& ids) {
  std::filesystem::create_directories(dir);
  for (const std::string& id : ids) {
    writeBytes(dir + "/" + id + ".kdb", buildKeyFile(id, rsaSection(), ecSection()).bytes);
  }
}

TEST(CommandTest, DirectoryStandsForItsKeyFilesInNameOrder) {
  test::ScopedTempDir dir;
  // Byte order, whatever the locale: upper case before '_' before lower case,
  // and bytes above 0x7f last.
  // Hidden names too: an identifier may start with a dot.
  writeKeyFiles("keys", {"b", "\xc3\xa9", "a", "B", "_x", "a0", ".dev-0001"});
  // Neither a key file's name nor one at all: passed over.
  test::writeFile("keys/notes.txt", "not a key file");
  test::writeFile("keys/.a.kdb.Xa12bc", "a temporary file");
  writeKeyFiles(".", {"single"});

  test::ProcessResult r = runInspector({"--quiet", "keys", "single.kdb", "keys/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string listed;
  for (const char* shown : {".dev-0001", "B", "_x", "a", "a0", "b", "\\xc3\\xa9"}) {
    listed += std::string("keys/") + shown + ".kdb: ok\n";
  }
  EXPECT_EQ(r.out, listed + "single.kdb: ok\n" + listed);

  // A damaged key file under a hidden name does not go unnoticed.
  test::writeFile("keys/.damaged.kdb", "damaged");
  ASSERT_EQ(chmod("keys/.damaged.kdb", 0600), 0);
  r = runInspector({"--quiet", "keys"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "keys/.damaged.kdb: FAILED: file.size: file is 7 bytes; expected 49580\n" + listed);
}

TEST(CommandTest, NamesAreShownEscaped) {
  test::ScopedTempDir dir;
  const std::string id = "a\nb\x1b[0m";
  writeKeyFiles(".", {id});
  test::ProcessResult r = runInspector({"--quiet", id + ".kdb", "gone\r\n.kdb"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "a\\x0ab\\x1b[0m.kdb: ok\n");
  EXPECT_EQ(r.err, "qxinspect: cannot read gone\\x0d\\x0a.kdb: No such file or directory\n");
  nlohmann::json j = nlohmann::json::parse(runInspector({"--json", id + ".kdb"}).out);
  EXPECT_EQ(j[0]["path"], id + ".kdb");

  // Names that differ only in bytes that are not UTF-8 stay apart in JSON,
  // each such byte written as the run report writes it.
  writeKeyFiles(".", {"bad\xff", "bad\xfe"});
  r = runInspector({"--json", "--quiet", "bad\xff.kdb", "bad\xfe.kdb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\": \"bad\\u00ff.kdb\""), std::string::npos) << r.out;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j[0]["path"], "bad\xc3\xbf.kdb");
  EXPECT_EQ(j[1]["path"], "bad\xc3\xbe.kdb");
}

/// Everything a run shows.
std::string everything(const test::ProcessResult& r) {
  return "status " + std::to_string(r.status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

TEST(CommandTest, AnyNumberOfJobsGivesTheSameOutput) {
  test::ScopedTempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("k" + std::to_string(100 + i));
  writeKeyFiles("batch", ids);
  // Every kind of verdict, spread over the batch: failed checks, a short
  // file, a FIFO and a directory that are refused.
  for (int i = 3; i < 40; i += 7) {
    Bytes bytes = buildKeyFile(ids[i], rsaSection(), ecSection()).bytes;
    bytes[kKdbHeaderSize + 40 + i] ^= 0x20;
    writeBytes("batch/" + ids[i] + ".kdb", bytes);
  }
  test::writeFile("batch/k111.kdb", "short");
  std::filesystem::remove("batch/k120.kdb");
  ASSERT_EQ(mkfifo("batch/k120.kdb", 0600), 0);
  std::filesystem::remove("batch/k130.kdb");
  std::filesystem::create_directory("batch/k130.kdb");
  const std::vector<std::string> files = {"batch", "missing.kdb", "batch/k105.kdb"};

  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, {"--quiet"}, {"--json"}, {"--json", "--quiet"}}) {
    SCOPED_TRACE(form.empty() ? "human" : form[0] + (form.size() > 1 ? " " + form[1] : ""));
    std::vector<std::string> args = form;
    args.insert(args.end(), {"-j", "1"});
    args.insert(args.end(), files.begin(), files.end());
    const test::ProcessResult one = runInspector(args);
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.out.find("batch/k103.kdb"), std::string::npos);
    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{"-j3"}, {"--jobs", "8"}, {"--jobs=16"}, {"-j", "256"}, {}}) {
      SCOPED_TRACE(jobs.empty() ? "default" : jobs[0]);
      args = form;
      args.insert(args.end(), jobs.begin(), jobs.end());
      args.insert(args.end(), files.begin(), files.end());
      EXPECT_EQ(everything(runInspector(args)), everything(one));
    }
    if (form.empty() || form[0] != "--json") continue;
    nlohmann::json j = nlohmann::json::parse(one.out);
    const bool quiet = form.size() == 2;
    // 40 names and one given twice, each with its element, the three not
    // read with their reasons; the totals.
    ASSERT_EQ(j.size(), quiet ? 42u : 43u);
    EXPECT_EQ(j[0]["path"], "batch/k100.kdb");
    EXPECT_EQ(j[3]["ok"], false);
    EXPECT_EQ(j[20]["path"], "batch/k120.kdb");
    EXPECT_EQ(j[20]["failures"][0]["check"], "file.unreadable");
    EXPECT_EQ(j[39]["path"], "batch/k139.kdb");
    EXPECT_EQ(j[40]["path"], "missing.kdb");
    EXPECT_EQ(j[40]["failures"][0]["message"], "No such file or directory");
    EXPECT_EQ(j[41]["path"], "batch/k105.kdb");
    // Six damaged and the short one failed; the FIFO, the directory and the
    // missing name were not read.
    if (!quiet) {
      EXPECT_EQ(j[42], nlohmann::json::parse(R"({"files":42,"passed":32,"failed":7,"not_read":3})"));
    }
  }
}

/// Runs a command line that is a usage error: status 2, nothing on standard
/// output, and on standard error the message, then the usage text.
void expectUsageError(const std::vector<std::string>& args, const std::string& message) {
  SCOPED_TRACE(message);
  const test::ProcessResult r = runInspector(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(message + "\nusage: qxinspect ", 0), 0u) << r.err;
}

TEST(CommandTest, JobCountMustBeAWholeNumberFrom1To256) {
  test::ScopedTempDir dir;
  writeKeyFiles(".", {"dev-1"});
  for (const std::vector<std::string>& good :
       {std::vector<std::string>{"-j", "1"}, {"-j256"}, {"--jobs", "2"}, {"--jobs=16"}, {"-j", "007"}}) {
    SCOPED_TRACE(good[0]);
    std::vector<std::string> args = good;
    args.push_back("dev-1.kdb");
    EXPECT_EQ(runInspector(args).status, 0);
  }
  const std::string range = "qxinspect: option -j needs a whole number from 1 to 256, not ";
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-j", "0", "dev-1.kdb"}, range + "\"0\""},
      {{"-j", "257", "dev-1.kdb"}, range + "\"257\""},
      {{"-j", "99999999999999999999", "dev-1.kdb"}, range + "\"99999999999999999999\""},
      {{"-j", "-1", "dev-1.kdb"}, range + "\"-1\""},
      {{"-j", "+4", "dev-1.kdb"}, range + "\"+4\""},
      {{"-j", " 4", "dev-1.kdb"}, range + "\" 4\""},
      {{"-j4x", "dev-1.kdb"}, range + "\"4x\""},
      {{"--jobs=", "dev-1.kdb"}, "qxinspect: option --jobs needs a whole number from 1 to 256, not \"\""},
      {{"-j", "dev-1.kdb"}, range + "\"dev-1.kdb\""},  // the word after -j is its value
      {{"-j", "\x1b[2J", "dev-1.kdb"}, range + "\"\\x1b[2J\""},
      {{"dev-1.kdb", "-j"}, "qxinspect: option -j needs a value"},
      {{"dev-1.kdb", "--jobs"}, "qxinspect: option --jobs needs a value"},
  };
  for (const auto& [args, message] : bad) expectUsageError(args, message);
}

TEST(CommandTest, QuietAndJson) {
  test::ScopedTempDir dir;
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  writeBytes("dev-1.kdb", kf.bytes);
  kf.bytes[kKdbHeaderSize + kCaRecReserved] ^= 1;
  writeBytes("dev-2.kdb", kf.bytes);

  test::ProcessResult quiet = runInspector({"--quiet", "dev-1.kdb", "dev-2.kdb"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(lineCount(quiet.out), 2);
  EXPECT_EQ(quiet.out.rfind("dev-1.kdb: ok\ndev-2.kdb: FAILED: record.reserved: ", 0), 0u);

  test::ProcessResult json = runInspector({"dev-1.kdb", "--json", "dev-2.kdb"});
  EXPECT_EQ(json.status, 1);
  nlohmann::json j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2], nlohmann::json::parse(R"({"files":2,"passed":1,"failed":1,"not_read":0})"));
  EXPECT_EQ(j[0]["path"], "dev-1.kdb");
  EXPECT_EQ(j[0]["ok"], true);
  EXPECT_EQ(j[0]["ec"]["certificates"][1]["subject"], "CN=ec test intermediate,O=qx test");
  EXPECT_EQ(j[1]["ok"], false);
  EXPECT_EQ(j[1]["failures"][0]["check"], "record.reserved");

  // Neither the run key nor key material appears in any form of the output.
  const std::string runKeyHex = hex(kRunKey, sizeof kRunKey);
  const Bytes& ecKey = ecSection().key;
  const std::string ecScalarHex = hex(ecKey.data() + 7, 32);
  for (const std::string& out : {json.out, runInspector({"dev-1.kdb"}).out}) {
    EXPECT_EQ(out.find(runKeyHex), std::string::npos);
    EXPECT_EQ(out.find(ecScalarHex), std::string::npos);
  }
}

/// The record SHA-256 a key file's header holds, as the run report writes it.
std::string headerSha(const std::string& path) {
  const std::string bytes = test::readFile(path);
  EXPECT_GE(bytes.size(), offsetof(KdbHeader, recordSha256) + 32);
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()) + offsetof(KdbHeader, recordSha256), 32);
}

/// A run report's object for a written key file, with its line break.
std::string writtenLine(const std::string& id, const std::string& keyFile, const std::string& sha) {
  std::string line = R"({"data_file":"b.xml","index":0,"device_id":")" + id + R"(","status":"written","key_file":")" +
                     keyFile + "\"";
  if (!sha.empty()) line += R"(,"record_sha256":")" + sha + "\"";
  return line + "}\n";
}

/// One run report held against keys/ (dev-1 and dev-2, both sound), and
/// what qxinspect --quiet makes of it.
struct RunReportCase {
  std::string name;
  std::string report;
  int status;
  std::string out;  // all of standard output
  std::string err;  // all of standard error
};

/// A run report's closing object with these counts, with its line break.
std::string closingLine(int written, int replaced = 0, int skipped = 0, int failed = 0, int present = 0,
                        int errors = 0, const std::string& interrupted = "") {
  std::string line = "{\"written\":" + std::to_string(written) + ",\"replaced\":" + std::to_string(replaced) +
                     ",\"skipped\":" + std::to_string(skipped) + ",\"failed\":" + std::to_string(failed) +
                     ",\"present\":" + std::to_string(present) + ",\"data_files_with_errors\":" +
                     std::to_string(errors) + ",\"exit_status\":0,\"check\":false";
  if (!interrupted.empty()) line += ",\"interrupted\":\"" + interrupted + "\"";
  return line + "}\n";
}

// Each report, whole, edited or cut, against the same directory: the join is
// exact or it fails, and a report that names a file it cannot be held
// against is refused before any file is read.
TEST(CommandTest, RunReportAgainstADirectory) {
  test::ScopedTempDir dir;
  writeKeyFiles("keys", {"dev-1", "dev-2"});
  const std::string sha1 = headerSha("keys/dev-1.kdb"), sha2 = headerSha("keys/dev-2.kdb");
  const std::string other = std::string(64, 'e');
  const std::string w1 = writtenLine("dev-1", "out/dev-1.kdb", sha1), w2 = writtenLine("dev-2", "out/dev-2.kdb", sha2);
  std::string p1 = w1;
  p1.replace(p1.find("\"written\""), 9, "\"present\"");
  const std::string closing = closingLine(2);
  const std::string bothOk = "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\n";
  const std::string skipped = R"({"data_file":"b.xml","index":2,"device_id":"dev-9","status":"skipped","reason":"no key"})"
                              "\n";
  const std::string failed =
      R"({"data_file":"b.xml","index":3,"device_id":"dev-8","status":"failed","reason":"cannot write out/dev-8.kdb: Is a directory"})"
      "\n";
  const std::string error = R"({"data_file":"c.xml","status":"error","reason":"No such file or directory"})"
                            "\n";
  const std::string unexpected2 = "keys/dev-2.kdb: FAILED: report.unexpected: the key file is not named in run.jsonl\n";
  const RunReportCase cases[] = {
      {"all present and equal", w1 + w2 + closing, 0, bothOk, ""},
      {"one missing", w1 + w2 + writtenLine("dev-3", "out/dev-3.kdb", sha1) + closingLine(3), 1,
       bothOk + "keys/dev-3.kdb: FAILED: report.missing: no such key file; run.jsonl line 3 has it written for dev-3\n",
       ""},
      {"one differs", w1 + writtenLine("dev-2", "out/dev-2.kdb", other) + closing, 1,
       "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: FAILED: report.record_sha256: record SHA-256 is " + sha2 +
           "; run.jsonl line 2 gives " + other + " for dev-2\n",
       ""},
      // The later keybox of a name replaced the earlier one's key file.
      {"the later of a name counts", writtenLine("dev-2", "out/dev-2.kdb", other) + w1 + w2 + closingLine(3, 1), 0,
       bothOk, ""},
      {"every status counted", skipped + failed + error + w1 + w2 + closingLine(2, 0, 1, 1, 0, 1), 0, bothOk, ""},
      {"present from before the run", p1 + w2 + closingLine(1, 0, 0, 0, 1), 0, bothOk, ""},
      {"looked up by name", writtenLine("dev-1", "elsewhere/dev-1.kdb", sha1) + w2 + closing, 0, bothOk, ""},
      {"a closing line without its line break", w1 + w2 + closing.substr(0, closing.size() - 1), 0, bothOk, ""},
      // What the report does not say fails.
      {"a key file it does not name", w1 + closingLine(1), 1, "keys/dev-1.kdb: ok\n" + unexpected2, ""},
      {"cut at a line", w1 + w2, 1, bothOk + "run.jsonl: FAILED: report.incomplete: no closing object: the report was cut short\n",
       ""},
      {"a keybox's line taken out", w1 + closing, 1,
       "keys/dev-1.kdb: ok\n" + unexpected2 +
           "run.jsonl: FAILED: report.incomplete: the closing object (line 2) says written 2; the objects before it "
           "give 1\n",
       ""},
      {"a count edited", w1 + w2 + closingLine(2, 0, 1), 1,
       bothOk + "run.jsonl: FAILED: report.incomplete: the closing object (line 3) says skipped 1; the objects before "
                "it give 0\n",
       ""},
      {"a count missing", w1 + w2 + R"({"written":2,"exit_status":0})" "\n", 1,
       bothOk + "run.jsonl: FAILED: report.incomplete: the closing object (line 3) says replaced no count; the "
                "objects before it give 0\n",
       ""},
      {"an object after the closing one", w1 + closingLine(1) + w2, 1,
       "keys/dev-1.kdb: ok\n" + unexpected2 + "run.jsonl: FAILED: report.incomplete: 1 objects after the closing object (line 2)\n",
       ""},
      // A stopped run's report is joined as far as it goes.
      {"interrupted", w1 + closingLine(1, 0, 0, 0, 0, 0, "SIGTERM"), 1,
       "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\nrun.jsonl: FAILED: report.interrupted: the run was stopped by SIGTERM; "
       "run.jsonl is joined as far as it goes, and key files it does not name are not failed\n",
       ""},
      // Refused before any file is read.
      {"cut inside a line", w1 + w2.substr(0, 40), 2, "", "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"a line that does not parse", w1 + R"({"status":"written")" "\n" + w2, 2, "",
       "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"an empty line", w1 + "\n" + w2, 2, "", "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"not an object", "[1]\n", 2, "", "qxinspect: run.jsonl line 1: not a JSON object\n"},
      {"written without record_sha256", w1 + skipped + writtenLine("dev-2", "out/dev-2.kdb", "") + closing, 2, "",
       "qxinspect: run.jsonl line 3: written object without record_sha256\n"},
      {"written without key_file", R"({"device_id":"dev-1","status":"written"})" "\n", 2, "",
       "qxinspect: run.jsonl line 1: written object without key_file\n"},
      {"present without device_id", R"({"status":"present","key_file":"out/dev-1.kdb","record_sha256":")" + sha1 + "\"}\n",
       2, "", "qxinspect: run.jsonl line 1: present object without device_id\n"},
      {"a digest in capitals", w1 + writtenLine("dev-2", "out/dev-2.kdb", std::string(64, 'E')), 2, "",
       "qxinspect: run.jsonl line 2: record_sha256 is not 64 lowercase hexadecimal digits\n"},
  };
  for (const RunReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile("run.jsonl", c.report);
    const test::ProcessResult r = runInspector({"--quiet", "--report", "run.jsonl", "keys"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // The report itself is a regular file, never followed and never waited
  // for: a link, a FIFO (without a writer) or a directory is refused at once.
  test::writeFile("run.jsonl", w1 + w2 + closing);
  ASSERT_EQ(symlink("run.jsonl", "link.jsonl"), 0);
  ASSERT_EQ(mkfifo("fifo.jsonl", 0600), 0);
  for (const auto& [name, reason] : {std::pair{"link.jsonl", "is a symbolic link"}, {"fifo.jsonl", "not a regular file"},
                                     {"keys", "not a regular file"}}) {
    const test::ProcessResult refused = runInspector({"--quiet", "--report", name, "keys"});
    EXPECT_EQ(refused.status, 2) << name;
    EXPECT_EQ(refused.out, "") << name;
    EXPECT_EQ(refused.err, std::string("qxinspect: cannot read ") + name + ": " + reason + "\n");
  }

  // The count of what is missing closes the run, and JSON has the missing
  // key file as an element of its own.
  test::writeFile("run.jsonl", w1 + w2 + writtenLine("dev-\\u001b3", "out/dev-\\u001b3.kdb", sha1) + closingLine(3));
  test::ProcessResult r = runInspector({"--report=run.jsonl", "keys/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nkeys/dev-\\x1b3.kdb: FAILED: report.missing: no such key file; run.jsonl line 3 has it "
                       "written for dev-\\x1b3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "qxinspect: 2 files, 2 passed, 0 failed, 1 missing\n");
  r = runInspector({"--json", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 1);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[1]["record_sha256"], sha2);
  EXPECT_EQ(j[2]["path"], "keys/dev-\x1b" "3.kdb");
  EXPECT_EQ(j[2]["ok"], false);
  EXPECT_EQ(j[2]["failures"][0]["check"], "report.missing");
  EXPECT_EQ(j[3], nlohmann::json::parse(R"({"files":2,"passed":2,"failed":0,"not_read":0,"missing":1})"));

  // A key file the report names that cannot be read is said once, as not
  // read; in JSON it has its element with the reason.
  std::filesystem::remove("keys/dev-2.kdb");
  ASSERT_EQ(mkfifo("keys/dev-2.kdb", 0600), 0);
  test::writeFile("run.jsonl", w1 + w2 + closing);
  r = runInspector({"--quiet", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "keys/dev-1.kdb: ok\n");
  EXPECT_EQ(r.err, "qxinspect: cannot read keys/dev-2.kdb: not a regular file\n");
  r = runInspector({"--json", "--quiet", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  const nlohmann::json unread = nlohmann::json::parse(r.out);
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[1]["path"], "keys/dev-2.kdb");
  EXPECT_EQ(unread[1]["ok"], false);
  EXPECT_EQ(unread[1]["failures"][0], nlohmann::json::parse(R"({"check":"file.unreadable","message":"not a regular file"})"));

  r = runInspector({"--report", "none.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qxinspect: cannot read none.jsonl: No such file or directory\n");
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"--report", "run.jsonl", "keys/dev-1.kdb"},
                                                {"--report", "run.jsonl", "keys", "keys"},
                                                {"--report", "run.jsonl", "nowhere"}}) {
    expectUsageError(usage, "qxinspect: --report checks one directory of key files");
  }
}

// Each form of an option does what its plain form does: -q is --quiet,
// short options group, and a long option's value may follow an '='.
TEST(CommandTest, OptionForms) {
  test::ScopedTempDir dir;
  writeKeyFiles("keys", {"dev-1", "dev-2"});
  Bytes damaged = buildKeyFile("dev-3", rsaSection(), ecSection()).bytes;
  damaged[kKdbHeaderSize + 100] ^= 1;
  writeBytes("keys/dev-3.kdb", damaged);
  test::writeFile("run.jsonl", writtenLine("dev-1", "out/dev-1.kdb", headerSha("keys/dev-1.kdb")));
  const std::vector<std::string> pairs[][2] = {
      {{"-q"}, {"--quiet"}},
      {{"-qj4"}, {"--quiet", "-j", "4"}},
      {{"-qj", "4"}, {"--quiet", "--jobs", "4"}},
      {{"-jq"}, {"-j", "q"}},  // the rest of the group is -j's value
      {{"--jobs=4"}, {"--jobs", "4"}},
      {{"-q", "--json"}, {"--json", "--quiet"}},
      {{"--report=run.jsonl"}, {"--report", "run.jsonl"}},
      {{"-q", "--report=run.jsonl"}, {"--quiet", "--report", "run.jsonl"}},
  };
  for (const auto& [form, plain] : pairs) {
    SCOPED_TRACE(form[0] + (form.size() > 1 ? " " + form[1] : ""));
    std::vector<std::string> a = form, b = plain;
    a.push_back("keys");
    b.push_back("keys");
    EXPECT_EQ(everything(runInspector(a)), everything(runInspector(b)));
  }
  test::ProcessResult quiet = runInspector({"-qj4", "keys"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out.rfind("keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\nkeys/dev-3.kdb: FAILED: ", 0), 0u);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(runInspector({"-qV"}).out, "qxinspect " QX_VERSION "\n");
  EXPECT_EQ(runInspector({"-hq"}).out.rfind("usage: qxinspect ", 0), 0u);

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"keys", "-qj"}, "qxinspect: option -j needs a value"},
      {{"keys", "--report"}, "qxinspect: option --report needs a value"},
      {{"--report=", "keys"}, "qxinspect: option --report needs a value"},
      {{"--quiet=yes", "keys"}, "qxinspect: unknown option --quiet=yes"},
      {{"-qx", "keys"}, "qxinspect: unknown option -qx"},
      {{"-q\x1b", "keys"}, "qxinspect: unknown option -q\\x1b"},
  };
  for (const auto& [args, message] : bad) expectUsageError(args, message);
}

// ---- with the packer ----

/// Packs the keyboxes with qxpacker in the current directory.
void pack(const std::vector<std::string>& keyboxes) {
  test::writeFile("keyboxes.xml", test::dataFileXml(static_cast<int>(keyboxes.size()), keyboxes));
  test::ProcessResult r = test::runProcess({test::packerPath(), "keyboxes.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string traditionalPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(PackerTest, PackerOutputInspectsClean) {
  test::ScopedTempDir dir;
  pack({test::keyboxXml("dev-a", test::rsaTestKey(), test::ecTestKey()),
        test::keyboxXml(std::string(32, 'b'), test::rsaTestKey(), test::ecTestKey())});
  test::ProcessResult r = runInspector({"out/dev-a.kdb", "out/" + std::string(32, 'b') + ".kdb"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "qxinspect: 2 files, 2 passed, 0 failed\n");
  EXPECT_NE(r.out.find("out/dev-a.kdb: ok\n"), std::string::npos);
  EXPECT_NE(r.out.find("  device id: dev-a\n"), std::string::npos);
}

// The digest qxinspect shows for each key file is the one the packer's run
// report gives it, so the two join on the key file; --report does the join.
TEST(PackerTest, DigestsJoinWithTheRunReport) {
  test::ScopedTempDir dir;
  const std::vector<std::string> ids = {"dev-a", "dev-b", "dev-c"};
  std::vector<std::string> keyboxes;
  for (const std::string& id : ids) keyboxes.push_back(test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()));
  test::writeFile("keyboxes.xml", test::dataFileXml(3, keyboxes));
  const test::ProcessResult packed =
      test::runProcess({test::packerPath(), "-q", "--report", "run.jsonl", "keyboxes.xml"});
  ASSERT_EQ(packed.status, 0) << packed.err;

  const test::ProcessResult human = runInspector({"out"});
  const test::ProcessResult json = runInspector({"--json", "out"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  ASSERT_EQ(json.status, 0);
  std::map<std::string, std::string> shown;  // key file to digest, from the JSON
  for (const nlohmann::json& file : nlohmann::json::parse(json.out)) {
    if (file.contains("path")) shown[file["path"]] = file["record_sha256"];
  }
  size_t joined = 0;
  const std::string report = test::readFile("run.jsonl");
  for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
    const nlohmann::json line = nlohmann::json::parse(report.substr(start, end - start));
    if (line.value("status", "") != "written") continue;
    const std::string keyFile = line["key_file"], sha = line["record_sha256"];
    SCOPED_TRACE(keyFile);
    EXPECT_EQ(shown[keyFile], sha);
    EXPECT_NE(human.out.find(keyFile + ": ok\n  time stamp: "), std::string::npos);
    EXPECT_NE(human.out.find("\n  record sha256: " + sha + "\n  device id: " + std::string(line["device_id"]) + "\n"),
              std::string::npos);
    ++joined;
  }
  EXPECT_EQ(joined, ids.size());

  const test::ProcessResult checked = runInspector({"-q", "--report", "run.jsonl", "out"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");
  // A key file replaced by another device's is caught by its digest.
  std::filesystem::copy_file("out/dev-a.kdb", "out/dev-b.kdb", std::filesystem::copy_options::overwrite_existing);
  const test::ProcessResult swapped = runInspector({"--report", "run.jsonl", "out"});
  EXPECT_EQ(swapped.status, 1);
  EXPECT_NE(swapped.out.find("out/dev-b.kdb: FAILED: record.device_id: "), std::string::npos) << swapped.out;
  EXPECT_NE(swapped.out.find("  also failed: report.record_sha256: record SHA-256 is "), std::string::npos);
  EXPECT_EQ(swapped.err, "qxinspect: 3 files, 2 passed, 1 failed, 0 missing\n");
}

TEST(PackerTest, PackedFaultsAreCaught) {
  test::ScopedTempDir dir;
  PkeyPtr otherEc(EVP_EC_gen("P-256"));
  ASSERT_TRUE(otherEc);
  test::TestKey wrongKey = test::ecTestKey();
  wrongKey.keyPem = traditionalPem(otherEc.get());
  test::TestKey wrongOrder = test::rsaTestKey();
  std::swap(wrongOrder.certPems[1], wrongOrder.certPems[2]);
  pack({test::keyboxXml("wrong-key", test::rsaTestKey(), wrongKey),
        test::keyboxXml("wrong-order", wrongOrder, test::ecTestKey())});

  test::ProcessResult r = runInspector({"--json", "out/wrong-key.kdb", "out/wrong-order.kdb"});
  EXPECT_EQ(r.status, 1);
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 3u);  // the two files and the totals
  ASSERT_FALSE(j[0]["failures"].empty());
  EXPECT_EQ(j[0]["failures"][0]["check"], "ec.key_match");
  ASSERT_FALSE(j[1]["failures"].empty());
  EXPECT_EQ(j[1]["failures"][0]["check"], "rsa.issuer");
  EXPECT_EQ(j[1]["failures"][0]["message"],
            "certificate 0 is not issued by certificate 1: subject issuer mismatch");
}

}  // namespace
}  // namespace qx
