// qxinspect's verdicts on unusual keys and device certificates, built by
// DER surgery on the fixtures: each is the library's own.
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

}  // namespace
}  // namespace qx
