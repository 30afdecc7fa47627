// qxinspect's checks on key files built field by field: a changed byte fails
// the check of its region, and a context that kept certificates reports as
// a fresh one.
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
#include "built_key_file.h"
#include "json_report_testutil.h"
#include "key_forms.h"
#include "support/key_check.h"
#include "testutil.h"


namespace qx {
namespace {

using test::jsonReport;
using namespace test::built;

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

}  // namespace
}  // namespace qx
