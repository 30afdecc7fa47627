#include "carecord/convert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx {
namespace {

std::string fixtureText(const std::string& name) { return test::readFile(test::fixture(name)); }
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// PEM and DER surgery, to make the odd shapes a document could carry.

struct PemParts {
  std::string name;
  std::string header;
  std::vector<uint8_t> der;
};

PemParts firstBlock(const std::string& text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemParts parts;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    parts = {name, header, std::vector<uint8_t>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return parts;
}

std::string pemText(const PemParts& parts) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), parts.name.c_str(), parts.header.c_str(), parts.der.data(),
                static_cast<long>(parts.der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Offsets of the contents of the top SEQUENCE's elements (short and long
// lengths; enough for keys).
std::vector<size_t> elementContents(const std::vector<uint8_t>& der) {
  auto header = [&](size_t at, size_t* len) {
    size_t n = der[at + 1], head = 2;
    if (n & 0x80) {
      size_t bytes = n & 0x7f;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = n << 8 | der[at + 2 + i];
      head += bytes;
    }
    *len = n;
    return head;
  };
  std::vector<size_t> contents;
  size_t total;
  size_t at = header(0, &total);
  while (at < der.size() && contents.size() < 16) {
    size_t len;
    size_t head = header(at, &len);
    contents.push_back(at + head);
    at += head + len;
  }
  return contents;
}

template <typename Edit>
std::string editDer(const std::string& text, Edit edit) {
  PemParts parts = firstBlock(text);
  edit(parts.der);
  return pemText(parts);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// ---------------------------------------------------------------------------
// The fast conversion against the plain calls.

enum class Expect {
  kFast,     // the readers accept it and the fast path takes it
  kPlain,    // the readers accept it, the fast path leaves it to them
  kRefused,  // the readers refuse it
  kSame,     // odd input: whatever the readers do, the conversion does too
};

struct KeyCase {
  const char* name;
  PemItem item;
  std::string text;
  Expect expect;
};

void expectSameAsPlain(const KeyCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<uint8_t> plain;
  bool plainOk = pemToDerPlain(c.item, bytesOf(c.text), c.text.size(), &plain);
  auto slot = std::make_unique<DerSlot>();
  std::string reason;
  bool fast = false;
  bool ok = pemKeyToDer(c.item, bytesOf(c.text), c.text.size(), slot.get(), &reason, &fast);

  if (plainOk && plain.size() <= DER_SLOT_SIZE) {
    ASSERT_TRUE(ok) << reason;
    EXPECT_EQ(std::vector<uint8_t>(slot->data, slot->data + slot->len), plain);
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(slot->len, 0u);
    EXPECT_EQ(reason, plainOk ? "DER is " + std::to_string(plain.size()) + " bytes; at most 2048 fit"
                              : std::string("does not decode"));
  }
  switch (c.expect) {
    case Expect::kFast:
      EXPECT_TRUE(plainOk && fast);
      break;
    case Expect::kPlain:
      EXPECT_TRUE(plainOk);
      EXPECT_FALSE(fast);
      break;
    case Expect::kRefused:
      EXPECT_FALSE(plainOk);
      break;
    case Expect::kSame:
      break;
  }
}

TEST(PemKeyToDer, RsaFormsGiveThePlainBytes) {
  const std::string trad = fixtureText("rsa-device.pem");
  const std::string pkcs8 = fixtureText("carecord/rsa-pkcs8.pem");
  const std::string big = fixtureText("carecord/rsa-3584.pem");
  const std::vector<size_t> at = elementContents(firstBlock(trad).der);  // version, n, e, d, p, q, dp, dq, qinv
  ASSERT_EQ(at.size(), 9u);
  const KeyCase cases[] = {
      {"traditional", PemItem::kRsaKey, trad, Expect::kFast},
      {"PKCS#8", PemItem::kRsaKey, pkcs8, Expect::kPlain},
      {"DER over 2048 bytes", PemItem::kRsaKey, big, Expect::kSame},
      {"CRLF line ends", PemItem::kRsaKey, replaceAll(trad, "\n", "\r\n"), Expect::kFast},
      {"indented lines", PemItem::kRsaKey, replaceAll(trad, "\n", "\n  "), Expect::kSame},
      {"text before the block", PemItem::kRsaKey, "Bag Attributes\n    localKeyID: 01\n" + trad, Expect::kFast},
      {"PKCS#8, then another key", PemItem::kRsaKey, pkcs8 + big, Expect::kPlain},
      {"traditional, then another key", PemItem::kRsaKey, trad + big, Expect::kFast},
      {"big key, then another", PemItem::kRsaKey, big + trad, Expect::kSame},
      {"certificate before the key", PemItem::kRsaKey, fixtureText("rsa-device.crt") + trad, Expect::kPlain},
      {"header that is no encryption", PemItem::kRsaKey,
       replaceAll(trad, "KEY-----\n", "KEY-----\nComment: test\n\n"), Expect::kSame},
      {"version 1 with two primes", PemItem::kRsaKey, editDer(trad, [&](auto& d) { d[at[0]] = 1; }), Expect::kSame},
      {"version 5", PemItem::kRsaKey, editDer(trad, [&](auto& d) { d[at[0]] = 5; }), Expect::kSame},
      {"negative coefficient", PemItem::kRsaKey, editDer(trad, [&](auto& d) { d[at[8]] |= 0x80; }), Expect::kSame},
      {"coefficient that does not fit the key", PemItem::kRsaKey,
       editDer(trad, [&](auto& d) { d[at[8] + 5] ^= 1; }), Expect::kSame},
      {"byte after the key", PemItem::kRsaKey, editDer(trad, [](auto& d) { d.push_back(0); }), Expect::kSame},
      {"damaged", PemItem::kRsaKey, replaceAll(trad, "MIIE", "MIIF"), Expect::kRefused},
      {"cut short", PemItem::kRsaKey, trad.substr(0, trad.size() / 2), Expect::kRefused},
      {"empty", PemItem::kRsaKey, "", Expect::kRefused},
      {"encrypted", PemItem::kRsaKey, fixtureText("carecord/rsa-encrypted.pem"), Expect::kRefused},
      {"encrypted PKCS#8", PemItem::kRsaKey, fixtureText("carecord/rsa-pkcs8-encrypted.pem"), Expect::kRefused},
      {"EC key", PemItem::kRsaKey, fixtureText("ec-device.pem"), Expect::kRefused},
  };
  for (const KeyCase& c : cases) expectSameAsPlain(c);
}

TEST(PemKeyToDer, EcFormsGiveThePlainBytes) {
  const std::string trad = fixtureText("ec-device.pem");
  const std::vector<size_t> at = elementContents(firstBlock(trad).der);  // version, key, [0] params, [1] public
  ASSERT_EQ(at.size(), 4u);
  const KeyCase cases[] = {
      {"traditional", PemItem::kEcKey, trad, Expect::kFast},
      {"with EC PARAMETERS", PemItem::kEcKey, fixtureText("carecord/ec-with-params.pem"), Expect::kFast},
      {"with EC PARAMETERS of another curve", PemItem::kEcKey, fixtureText("carecord/ec-with-other-params.pem"),
       Expect::kPlain},
      {"PKCS#8", PemItem::kEcKey, fixtureText("carecord/ec-pkcs8.pem"), Expect::kPlain},
      {"without public key", PemItem::kEcKey, fixtureText("carecord/ec-no-public.pem"), Expect::kPlain},
      {"explicit parameters", PemItem::kEcKey, fixtureText("carecord/ec-explicit.pem"), Expect::kPlain},
      {"compressed public key", PemItem::kEcKey, fixtureText("carecord/ec-compressed.pem"), Expect::kPlain},
      {"CRLF line ends", PemItem::kEcKey, replaceAll(trad, "\n", "\r\n"), Expect::kFast},
      {"PKCS#8, then another key", PemItem::kEcKey,
       fixtureText("carecord/ec-pkcs8.pem") + editDer(trad, [&](auto& d) { d[at[1] + 31] ^= 1; }), Expect::kPlain},
      {"version 2", PemItem::kEcKey, editDer(trad, [&](auto& d) { d[at[0]] = 2; }), Expect::kSame},
      {"public key of another scalar", PemItem::kEcKey, editDer(trad, [&](auto& d) { d[at[1] + 31] ^= 1; }),
       Expect::kSame},
      {"byte after the key", PemItem::kEcKey, editDer(trad, [](auto& d) { d.push_back(0); }), Expect::kSame},
      {"damaged", PemItem::kEcKey, replaceAll(trad, "MHcC", "MHgC"), Expect::kRefused},
      {"encrypted", PemItem::kEcKey, fixtureText("carecord/ec-encrypted.pem"), Expect::kRefused},
      {"RSA key", PemItem::kEcKey, fixtureText("rsa-device.pem"), Expect::kRefused},
      {"certificate", PemItem::kEcKey, fixtureText("ec-device.crt"), Expect::kRefused},
  };
  for (const KeyCase& c : cases) expectSameAsPlain(c);
}

// ---------------------------------------------------------------------------
// Certificates and their cache.

const char* const kCertNames[] = {"rsa-device.crt", "rsa-inter.crt", "rsa-root.crt",
                                  "ec-device.crt",  "ec-inter.crt",  "ec-root.crt"};

// One certificate slot of a keybox record.
struct CertText {
  uint8_t pem[kPemTextSize] = {};
  uint32_t len = 0;
  explicit CertText(const std::string& text) : len(static_cast<uint32_t>(text.size())) {
    std::memcpy(pem, text.data(), std::min(text.size(), sizeof pem));
  }
  bool cleared() const { return std::all_of(pem, pem + sizeof pem, [](uint8_t b) { return b == 0; }); }
};

std::vector<uint8_t> plainDer(PemItem item, const std::string& text) {
  std::vector<uint8_t> der;
  EXPECT_TRUE(pemToDerPlain(item, bytesOf(text), text.size(), &der));
  return der;
}

std::vector<uint8_t> slotBytes(const DerSlot& slot) { return {slot.data, slot.data + slot.len}; }

// Converts text as a certificate slot, checking that its PEM is cleared.
std::vector<uint8_t> convertCert(const std::string& text, bool* ok = nullptr, std::string* reason = nullptr) {
  auto cert = std::make_unique<CertText>(text);
  auto slot = std::make_unique<DerSlot>();
  std::string why;
  bool converted = parseX509(cert->pem, cert->len, slot.get(), &why);
  EXPECT_TRUE(cert->cleared());
  if (ok != nullptr) *ok = converted;
  if (reason != nullptr) *reason = why;
  return slotBytes(*slot);
}

class CertCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { clearCertCache(); }
  void TearDown() override { clearCertCache(); }
};

TEST_F(CertCacheTest, HitGivesTheBytesOfAMissAndOfThePlainCalls) {
  for (const char* name : kCertNames) {
    SCOPED_TRACE(name);
    const std::string text = fixtureText(name);
    const CertCacheStats before = certCacheStats();
    std::vector<uint8_t> miss = convertCert(text);
    std::vector<uint8_t> hit = convertCert(text);
    EXPECT_EQ(certCacheStats().misses, before.misses + 1);
    EXPECT_EQ(certCacheStats().hits, before.hits + 1);
    EXPECT_EQ(miss, plainDer(PemItem::kCertificate, text));
    EXPECT_EQ(hit, miss);
  }
  // The key is the exact text: the same certificate written otherwise is
  // converted on its own, to its own plain bytes.
  const std::string crlf = replaceAll(fixtureText("ec-root.crt"), "\n", "\r\n");
  const uint64_t misses = certCacheStats().misses;
  EXPECT_EQ(convertCert(crlf), plainDer(PemItem::kCertificate, crlf));
  EXPECT_EQ(certCacheStats().misses, misses + 1);
}

TEST_F(CertCacheTest, StaysBoundedAndDropsTheLeastRecentlyUsed) {
  const std::string text = fixtureText("rsa-root.crt");
  const std::vector<uint8_t> der = plainDer(PemItem::kCertificate, text);
  // Text after the END line changes the key but not the certificate.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(convertCert(text + std::string(static_cast<size_t>(i), '\n')), der);
  const CertCacheStats filled = certCacheStats();
  EXPECT_EQ(filled.misses, 100u);
  EXPECT_LE(filled.entries, 64u);
  EXPECT_GE(filled.entries, 16u);
  EXPECT_EQ(convertCert(text + std::string(99, '\n')), der);  // the newest stays
  EXPECT_EQ(certCacheStats().hits, 1u);
  EXPECT_EQ(convertCert(text), der);  // the oldest went
  EXPECT_EQ(certCacheStats().misses, 101u);
}

TEST_F(CertCacheTest, FailuresAreNotKeptAndStillClearThePem) {
  const std::string damaged = replaceAll(fixtureText("ec-inter.crt"), "MII", "MIA");
  for (int i = 0; i < 2; ++i) {
    bool ok = true;
    std::string reason;
    EXPECT_TRUE(convertCert(damaged, &ok, &reason).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(reason, "does not decode");
  }
  EXPECT_EQ(certCacheStats().misses, 2u);
  EXPECT_EQ(certCacheStats().entries, 0u);

  // An EC key where a certificate belongs, an empty slot, an encrypted text.
  for (const std::string& text : {fixtureText("ec-device.pem"), std::string(),
                                  replaceAll(fixtureText("ec-device.crt"), "CERTIFICATE-----\n",
                                             "CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n"
                                             "DEK-Info: AES-128-CBC,B8A7320047A00053FD4140318CE58378\n\n")}) {
    bool ok = true;
    convertCert(text, &ok);
    EXPECT_FALSE(ok);
  }

  // A length beyond the field is refused without reading past it.
  auto cert = std::make_unique<CertText>(fixtureText("ec-root.crt"));
  auto slot = std::make_unique<DerSlot>();
  std::string reason;
  EXPECT_FALSE(parseX509(cert->pem, kPemTextSize + 1, slot.get(), &reason));
  EXPECT_EQ(reason, "text is over 3072 bytes");
  EXPECT_TRUE(cert->cleared());
}

}  // namespace
}  // namespace qx
