#include "carecord/key_match.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "carecord/convert.h"
#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;
using NamePtr = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Bytes plainDer(PemItem item, const std::string& pem) {
  Bytes der;
  EXPECT_TRUE(pemToDerPlain(item, bytesOf(pem), pem.size(), &der)) << pem.substr(0, 40);
  return der;
}

Bytes fixtureKey(PemItem item, const std::string& name) { return plainDer(item, test::readFile(test::fixture(name))); }

PkeyPtr keyOf(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Bytes derOfCert(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  Bytes bytes(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return bytes;
}

/// A DER element of one-byte tag: the tag, the length, the contents.
Bytes tlv(uint8_t tag, const Bytes& contents) {
  Bytes out = {tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A name of (field, string type, text) entries.
NamePtr makeName(std::initializer_list<std::tuple<const char*, int, const char*>> entries) {
  NamePtr name(X509_NAME_new());
  for (const auto& [field, type, text] : entries)
    X509_NAME_add_entry_by_txt(name.get(), field, type, reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
  return name;
}

/// A certificate for subjectKey, named as given, signed by signer; tweak
/// may change it before it is signed.
Bytes makeCert(EVP_PKEY* subjectKey, X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* signer,
               const std::function<void(X509*)>& tweak = nullptr) {
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer);
  X509_set_pubkey(cert.get(), subjectKey);
  if (tweak) tweak(cert.get());
  EXPECT_GT(X509_sign(cert.get(), signer, EVP_sha256()), 0);
  return derOfCert(cert.get());
}

/// Replaces the certificate's RSA public key with an RSAPublicKey of the
/// given modulus and exponent contents, as some encoder might write them.
std::function<void(X509*)> rsaPublicKeyAs(const Bytes& n, const Bytes& e) {
  return [n, e](X509* cert) {
    const Bytes rsaPublicKey = tlv(0x30, concat({tlv(0x02, n), tlv(0x02, e)}));
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(rsaPublicKey.data(), rsaPublicKey.size()));
    X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr, copy,
                           static_cast<int>(rsaPublicKey.size()));
  };
}

Bytes rsaParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, name, &raw);
  BnPtr bn(raw);
  Bytes bytes(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), bytes.data());
  return bytes;
}

void fill(DerSlot* slot, const Bytes& der) {
  ASSERT_LE(der.size(), DER_SLOT_SIZE);
  std::memcpy(slot->data, der.data(), der.size());
  slot->len = static_cast<uint32_t>(der.size());
}

std::unique_ptr<CaKeySection> section(const Bytes& key, const std::vector<Bytes>& certs) {
  auto s = std::make_unique<CaKeySection>();
  std::memset(s.get(), 0, sizeof *s);
  fill(&s->key_der, key);
  for (size_t i = 0; i < certs.size(); ++i) fill(&s->cert_der[i], certs[i]);
  s->cert_count = static_cast<uint32_t>(certs.size());
  return s;
}

/// The test-only keys and chains, and certificates made for the shapes the
/// DER reading leaves to the library.
struct Material {
  Bytes rsaKey, rsaDevice, rsaInter, rsaRoot;
  Bytes ecKey, ecDevice, ecInter, ecRoot;
  Bytes ecKeyCompressed, ecKeyNoPublic, ecKeyExplicit;
  Bytes ecDeviceCompressed, ecInterCompressed;  // the device's and the intermediate's keys, compressed points
  Bytes rsaDevicePadded, rsaDeviceHighBit;      // the device's modulus with extra zero bytes, without its zero
  Bytes lowerByName, upperSameName, upperOtherName;

  Material() {
    const test::TestKey& rsa = test::rsaTestKey();
    const test::TestKey& ec = test::ecTestKey();
    rsaKey = plainDer(PemItem::kRsaKey, rsa.keyPem);
    rsaDevice = plainDer(PemItem::kCertificate, rsa.certPems[0]);
    rsaInter = plainDer(PemItem::kCertificate, rsa.certPems[1]);
    rsaRoot = plainDer(PemItem::kCertificate, rsa.certPems[2]);
    ecKey = plainDer(PemItem::kEcKey, ec.keyPem);
    ecDevice = plainDer(PemItem::kCertificate, ec.certPems[0]);
    ecInter = plainDer(PemItem::kCertificate, ec.certPems[1]);
    ecRoot = plainDer(PemItem::kCertificate, ec.certPems[2]);
    ecKeyCompressed = fixtureKey(PemItem::kEcKey, "carecord/ec-compressed.pem");
    ecKeyNoPublic = fixtureKey(PemItem::kEcKey, "carecord/ec-no-public.pem");
    ecKeyExplicit = fixtureKey(PemItem::kEcKey, "carecord/ec-explicit.pem");

    PkeyPtr ecPkey = keyOf(ec.keyPem), rsaPkey = keyOf(rsa.keyPem);
    NamePtr subject = makeName({{"O", MBSTRING_ASC, "qx test"}, {"CN", MBSTRING_ASC, "made here"}});
    EVP_PKEY_set_utf8_string_param(ecPkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    ecDeviceCompressed = makeCert(ecPkey.get(), subject.get(), subject.get(), ecPkey.get());
    // Any other key of the curve: a fresh one.
    PkeyPtr other(EVP_EC_gen("P-256"));
    EVP_PKEY_set_utf8_string_param(other.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                   OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    ecInterCompressed = makeCert(other.get(), subject.get(), subject.get(), ecPkey.get());

    const Bytes n = rsaParam(rsaPkey.get(), OSSL_PKEY_PARAM_RSA_N), e = rsaParam(rsaPkey.get(), OSSL_PKEY_PARAM_RSA_E);
    rsaDevicePadded = makeCert(rsaPkey.get(), subject.get(), subject.get(), rsaPkey.get(),
                               rsaPublicKeyAs(concat({{0x00, 0x00, 0x00}, n}), concat({{0x00}, e})));
    rsaDeviceHighBit = makeCert(rsaPkey.get(), subject.get(), subject.get(), rsaPkey.get(), rsaPublicKeyAs(n, e));

    // One name in other bytes: another string type, other case, runs of
    // spaces. The library's canonical form makes them one name.
    NamePtr printable = makeName({{"O", V_ASN1_PRINTABLESTRING, "qx test"}, {"CN", V_ASN1_PRINTABLESTRING, "Line Root"}});
    NamePtr utf8 = makeName({{"O", V_ASN1_UTF8STRING, "QX  Test"}, {"CN", V_ASN1_UTF8STRING, "  line   root "}});
    NamePtr other_ = makeName({{"O", V_ASN1_UTF8STRING, "qx test"}, {"CN", V_ASN1_UTF8STRING, "line root 2"}});
    lowerByName = makeCert(ecPkey.get(), subject.get(), utf8.get(), ecPkey.get());
    upperSameName = makeCert(ecPkey.get(), printable.get(), printable.get(), ecPkey.get());
    upperOtherName = makeCert(ecPkey.get(), other_.get(), other_.get(), ecPkey.get());
  }
};

const Material& material() {
  static const Material m;
  return m;
}

struct CheckCase {
  const char* name;
  SectionKey kind;
  Bytes Material::*key;
  std::vector<Bytes Material::*> certs;
  std::vector<std::string> problems;
  bool withoutDecoding;  // decided by the DER fields (and the curve arithmetic) alone
};

const std::vector<CheckCase>& checkCases() {
  using M = Material;
  static const std::vector<CheckCase> cases = {
      {"rsa keybox as generated", SectionKey::kRsa, &M::rsaKey, {&M::rsaDevice, &M::rsaInter, &M::rsaRoot}, {}, true},
      {"ec keybox as generated", SectionKey::kEc, &M::ecKey, {&M::ecDevice, &M::ecInter, &M::ecRoot}, {}, true},
      {"no certificates", SectionKey::kRsa, &M::rsaKey, {}, {}, true},
      {"device certificate alone", SectionKey::kEc, &M::ecKey, {&M::ecDevice}, {}, true},
      {"rsa key of another certificate",
       SectionKey::kRsa,
       &M::rsaKey,
       {&M::rsaInter, &M::rsaRoot},
       {"rsa key does not match certificate 0"},
       true},
      {"ec key of another certificate",
       SectionKey::kEc,
       &M::ecKey,
       {&M::ecRoot},
       {"ecdsa key does not match certificate 0"},
       true},
      {"chain out of order",
       SectionKey::kRsa,
       &M::rsaKey,
       {&M::rsaDevice, &M::rsaRoot, &M::rsaInter},
       {"rsa certificate 0 is not issued by certificate 1", "rsa certificate 1 is not issued by certificate 2"},
       false},
      {"rsa key with the ec chain",
       SectionKey::kRsa,
       &M::rsaKey,
       {&M::ecDevice, &M::ecInter},
       {"rsa key does not match certificate 0"},
       false},
      {"ec key with the rsa chain",
       SectionKey::kEc,
       &M::ecKey,
       {&M::rsaDevice},
       {"ecdsa key does not match certificate 0"},
       false},
      {"rsa modulus with extra zero bytes", SectionKey::kRsa, &M::rsaKey, {&M::rsaDevicePadded}, {}, true},
      {"rsa modulus without its zero byte", SectionKey::kRsa, &M::rsaKey, {&M::rsaDeviceHighBit}, {}, true},
      {"ec key with a compressed point", SectionKey::kEc, &M::ecKeyCompressed, {&M::ecDevice}, {}, true},
      {"ec key without its public point", SectionKey::kEc, &M::ecKeyNoPublic, {&M::ecDevice}, {}, true},
      {"ec key with explicit parameters", SectionKey::kEc, &M::ecKeyExplicit, {&M::ecDevice}, {}, false},
      {"certificate with a compressed point", SectionKey::kEc, &M::ecKey, {&M::ecDeviceCompressed}, {}, true},
      {"another key's compressed point",
       SectionKey::kEc,
       &M::ecKey,
       {&M::ecInterCompressed},
       {"ecdsa key does not match certificate 0"},
       true},
      {"key without its point against another key",
       SectionKey::kEc,
       &M::ecKeyNoPublic,
       {&M::ecInter},
       {"ecdsa key does not match certificate 0"},
       true},
      {"one issuer name in other bytes", SectionKey::kEc, &M::ecKey, {&M::ecDevice, &M::lowerByName, &M::upperSameName},
       {"ecdsa certificate 0 is not issued by certificate 1"}, false},
      {"another issuer name",
       SectionKey::kEc,
       &M::ecKey,
       {&M::ecDevice, &M::ecInter, &M::ecRoot, &M::lowerByName, &M::upperOtherName},
       {"ecdsa certificate 2 is not issued by certificate 3", "ecdsa certificate 3 is not issued by certificate 4"},
       false},
  };
  return cases;
}

std::vector<std::string> check(ChainChecker& checker, const CheckCase& c) {
  const Material& m = material();
  std::vector<Bytes> certs;
  for (auto member : c.certs) certs.push_back(m.*member);
  auto s = section(m.*(c.key), certs);
  std::vector<std::string> problems;
  checker.checkSection(c.kind, c.kind == SectionKey::kRsa ? "rsa" : "ecdsa", *s, &problems);
  return problems;
}

// Every verdict is the library's: the DER comparison gives the same answer
// as the library alone, and only explicit curves, other algorithms and names
// in other bytes have the library decode anything.
TEST(ChainChecker, DerFieldsGiveTheLibrarysVerdicts) {
  for (const CheckCase& c : checkCases()) {
    SCOPED_TRACE(c.name);
    ChainChecker fields, library(ChainChecker::Mode::kLibraryOnly);
    EXPECT_EQ(check(library, c), c.problems);
    EXPECT_EQ(check(fields, c), c.problems);
    if (c.withoutDecoding) {
      EXPECT_EQ(fields.libraryDecodes(), 0u);
    }
  }
}

TEST(ChainChecker, ImageChecksBothSectionsRsaFirst) {
  const Material& m = material();
  auto image = std::make_unique<CaImage>();
  std::memset(image.get(), 0, sizeof *image);
  image->rsa = *section(m.rsaKey, {m.ecDevice});
  image->ec = *section(m.ecKey, {m.rsaDevice});
  ChainChecker checker;
  std::vector<std::string> problems;
  checker.checkImage(*image, &problems);
  EXPECT_EQ(problems, (std::vector<std::string>{"rsa key does not match certificate 0",
                                                "ecdsa key does not match certificate 0"}));
  // An empty section, as a keybox without one of its keys leaves it, has
  // nothing to check.
  std::memset(&image->ec, 0, sizeof image->ec);
  image->rsa = *section(m.rsaKey, {m.rsaDevice, m.rsaInter});
  problems.clear();
  checker.checkImage(*image, &problems);
  EXPECT_TRUE(problems.empty());
}

// DER that is not what the conversion writes (it cannot come from it, but
// the checker must not read past the slot or call it a match).
TEST(ChainChecker, DamagedDerIsNeverAMatch) {
  const Material& m = material();
  ChainChecker checker;
  const std::vector<Bytes> keys = {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x84, 0xff, 0xff, 0xff, 0xff},
                                   Bytes{0x30, 0x80, 0x00, 0x00}, Bytes(m.rsaKey.begin(), m.rsaKey.begin() + 20)};
  for (const Bytes& key : keys) {
    auto s = section(key.empty() ? Bytes{0x05, 0x00} : key, {m.rsaDevice});
    std::vector<std::string> problems;
    checker.checkSection(SectionKey::kRsa, "rsa", *s, &problems);
    EXPECT_EQ(problems, std::vector<std::string>{"rsa key does not match certificate 0"});
  }
  Bytes cut(m.rsaDevice.begin(), m.rsaDevice.end() - 1);
  auto s = section(m.rsaKey, {cut, m.rsaInter});
  s->cert_count = 9;  // more than the slots: only the slots are read
  std::vector<std::string> problems;
  checker.checkSection(SectionKey::kRsa, "rsa", *s, &problems);
  EXPECT_EQ(problems.front(), "rsa key does not match certificate 0");
  EXPECT_EQ(problems[1], "rsa certificate 0 is not issued by certificate 1");
}

// One checker per thread, run at once: the way the workers use them (and a
// case for ThreadSanitizer).
TEST(ChainChecker, CheckersOnSeveralThreads) {
  material();
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([t, &wrong] {
      ChainChecker checker;
      for (int round = 0; round < 20; ++round)
        for (const CheckCase& c : checkCases())
          if (check(checker, c) != c.problems) ++wrong[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace qx
