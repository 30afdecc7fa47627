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

#include "keybox/reader.h"
#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx {
namespace {

using test::CaptureFd;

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

// ---------------------------------------------------------------------------
// Whole keyboxes.

void setText(uint8_t* field, uint32_t* len, const std::string& text) {
  ASSERT_LE(text.size(), kPemTextSize);
  std::memset(field, 0, kPemTextSize);
  std::memcpy(field, text.data(), text.size());
  *len = static_cast<uint32_t>(text.size());
}

// Fills a key block as the reader would: the key, the given certificates,
// and the declared count.
void fillBlock(KeyBlock& block, int32_t algorithm, const std::string& keyPem, const std::vector<std::string>& certs,
               uint32_t declared) {
  block.algorithm = algorithm;
  block.privateKeyFormat = KEY_FORMAT_PEM;
  setText(block.privateKeyPem, &block.privateKeyLen, keyPem);
  for (size_t i = 0; i < certs.size(); ++i) {
    block.certificates[i].format = KEY_FORMAT_PEM;
    setText(block.certificates[i].pem, &block.certificates[i].len, certs[i]);
  }
  block.numberOfCertificates = declared;
}

void fillRsa(const std::string& keyPem, size_t certs, uint32_t declared) {
  const auto& chain = test::rsaTestKey().certPems;
  fillBlock(keyBox.rsaKey, KEY_ALGO_RSA, keyPem, {chain.begin(), chain.begin() + certs}, declared);
}
void fillEc(const std::string& keyPem, size_t certs, uint32_t declared) {
  const auto& chain = test::ecTestKey().certPems;
  fillBlock(keyBox.ecdsaKey, KEY_ALGO_ECDSA, keyPem, {chain.begin(), chain.begin() + certs}, declared);
}

void setDevice(const std::string& id) {
  std::memset(keyBox.deviceID, 0, sizeof keyBox.deviceID);
  std::memcpy(keyBox.deviceID, id.data(), std::min(id.size(), sizeof keyBox.deviceID));
  keyboxNotes.deviceId = id;
}

// The usual keybox: both keys with their whole chains.
void fillKeybox(const std::string& id) {
  setDevice(id);
  fillRsa(test::rsaTestKey().keyPem, 3, 3);
  fillEc(test::ecTestKey().keyPem, 3, 3);
}

/// What a CA record says, read back independently of seraze_ca.
struct RecordItems {
  std::string id;
  std::vector<uint8_t> rsaKey, ecKey;
  std::vector<std::vector<uint8_t>> rsaCerts, ecCerts;
  bool sound = false;  // sizes add up, tags in place, zero tail
};

RecordItems readRecord(const uint8_t* r) {
  RecordItems items;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | static_cast<uint32_t>(r[at + 3]) << 24);
  };
  if (std::memcmp(r, "CA\0", 3) != 0 || u32(3) != CA_RECORD_SIZE) return items;
  const uint32_t realSize = u32(7);
  size_t at = 16;
  uint32_t idLen = u32(at);
  if (idLen > 32) return items;
  items.id.assign(reinterpret_cast<const char*>(r + 20), idLen);
  at = 20 + idLen;
  auto section = [&](uint32_t tag, std::vector<uint8_t>* key, std::vector<std::vector<uint8_t>>* certs) {
    if (u32(at) != tag || u32(at + 4) > DER_SLOT_SIZE) return false;
    uint32_t keyLen = u32(at + 4);
    key->assign(r + at + 8, r + at + 8 + keyLen);
    at += 8 + keyLen;
    const size_t chainEnd = at + 4 + u32(at);
    for (at += 4; at < chainEnd && certs->size() < 8;) {
      uint32_t len = u32(at);
      if (len > DER_SLOT_SIZE) return false;
      certs->emplace_back(r + at + 4, r + at + 4 + len);
      at += 4 + len;
    }
    return at == chainEnd;
  };
  items.sound = section(CA_TAG_RSA, &items.rsaKey, &items.rsaCerts) && section(CA_TAG_EC, &items.ecKey, &items.ecCerts) &&
                at == realSize && std::all_of(r + at, r + CA_RECORD_SIZE, [](uint8_t b) { return b == 0; });
  return items;
}

std::vector<std::vector<uint8_t>> plainChain(const std::vector<std::string>& pems, size_t n) {
  std::vector<std::vector<uint8_t>> ders;
  for (size_t i = 0; i < n; ++i) ders.push_back(plainDer(PemItem::kCertificate, pems[i]));
  return ders;
}

const uint8_t kRunKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Every test starts from a clean process state, in a fresh working directory.
class KeyboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initElm();
    clearCertCache();
    std::memset(&ca_data, 0, sizeof ca_data);
    // The reader's state while a full read runs.
    keyboxindex = 0;
    header_seek = 12576;
    paeskey = kRunKey;
  }
  void TearDown() override {
    initElm();
    clearCertCache();
    keyboxindex = -1;
    header_seek = 0;
    paeskey = nullptr;
  }

  struct Run {
    int32_t result;
    std::string out, err;
  };
  Run finish() {
    CaptureFd out(1), err(2);
    int32_t result = finishKeybox();
    std::string o = out.finish();
    return {result, o, err.finish()};
  }
  // The CA record of a written key file.
  std::string record(const std::string& id = "dev-1") {
    std::string file = test::readFile("out/" + id + ".kdb");
    EXPECT_EQ(file.size(), 49580u);
    return file.size() == 49580 ? file.substr(12576) : std::string(CA_RECORD_SIZE, '\0');
  }

  test::ScopedTempDir dir_;
};

TEST_F(KeyboxTest, ImageHoldsThePlainEncodings) {
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 3, 3);
  fillEc(test::ecTestKey().keyPem, 2, 2);
  auto image = std::make_unique<CaImage>();
  std::memset(image.get(), 0xa5, sizeof *image);  // whatever an earlier keybox left
  std::string reason;
  ASSERT_TRUE(buildCaImage(keyBox, image.get(), &reason)) << reason;

  const uint8_t head[22] = {'C', 'A', 0, 0x8c, 0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'd', 'e', 'v', '-', '1', 0};
  EXPECT_EQ(std::memcmp(image.get(), head, sizeof head), 0);
  EXPECT_EQ(image->device_id[32], 0);
  EXPECT_EQ(slotBytes(image->rsa.key_der), plainDer(PemItem::kRsaKey, test::rsaTestKey().keyPem));
  EXPECT_EQ(slotBytes(image->ec.key_der), plainDer(PemItem::kEcKey, test::ecTestKey().keyPem));
  EXPECT_EQ(image->rsa.cert_count, 3u);
  EXPECT_EQ(image->ec.cert_count, 2u);
  uint32_t chain = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(slotBytes(image->rsa.cert_der[i]), plainDer(PemItem::kCertificate, test::rsaTestKey().certPems[i]));
    chain += 4 + image->rsa.cert_der[i].len;
  }
  EXPECT_EQ(image->rsa.chain_size, chain);
  EXPECT_EQ(image->ec.chain_size, 8 + image->ec.cert_der[0].len + image->ec.cert_der[1].len);

  // Converted certificate texts are gone; the rest of the record stays.
  for (const KeyBlock* block : {&keyBox.rsaKey, &keyBox.ecdsaKey})
    for (const PemCertSlot& slot : block->certificates)
      EXPECT_TRUE(std::all_of(slot.pem, slot.pem + kPemTextSize, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(keyBox.rsaKey.certificates[2].len, test::rsaTestKey().certPems[2].size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyBox.rsaKey.privateKeyPem)), test::rsaTestKey().keyPem);
}

TEST_F(KeyboxTest, WrittenKeyboxCarriesEveryItemAndClearsTheRecord) {
  fillKeybox("dev-1");
  Run run = finish();
  ASSERT_EQ(run.result, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  const std::string rec = record();
  RecordItems items = readRecord(bytesOf(rec));
  ASSERT_TRUE(items.sound);
  EXPECT_EQ(items.id, "dev-1");
  EXPECT_EQ(items.rsaKey, plainDer(PemItem::kRsaKey, test::rsaTestKey().keyPem));
  EXPECT_EQ(items.ecKey, plainDer(PemItem::kEcKey, test::ecTestKey().keyPem));
  EXPECT_EQ(items.rsaCerts, plainChain(test::rsaTestKey().certPems, 3));
  EXPECT_EQ(items.ecCerts, plainChain(test::ecTestKey().certPems, 3));

  char hex[64] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 3 * i, 4, "%02x,", static_cast<uint8_t>(rec[i]));
  EXPECT_EQ(run.out.rfind("ca_data.header CA:37004seraze_ca\n\nseraze_rsa0,3,", 0), 0u) << run.out;
  EXPECT_NE(run.out.find(std::string(hex) + "\n----seralize ok!----\n"), std::string::npos) << run.out;

  const KeyboxRecord zero{};
  EXPECT_EQ(std::memcmp(&keyBox, &zero, sizeof zero), 0);
  EXPECT_TRUE(keyboxNotes.deviceId.empty());
}

TEST_F(KeyboxTest, LaterKeyboxWithFewerItemsLeavesNothingOfTheEarlierOne) {
  fillKeybox("dev-1");
  ASSERT_EQ(finish().result, 0);
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 1, 1);
  fillEc(test::ecTestKey().keyPem, 0, 0);
  ASSERT_EQ(finish().result, 0);
  const std::string second = record();

  // The same keybox on a process that has seen nothing before.
  std::memset(&ca_data, 0, sizeof ca_data);
  clearCertCache();
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 1, 1);
  fillEc(test::ecTestKey().keyPem, 0, 0);
  ASSERT_EQ(finish().result, 0);
  EXPECT_EQ(record(), second);
  EXPECT_EQ(readRecord(bytesOf(second)).rsaCerts.size(), 1u);
}

TEST_F(KeyboxTest, KeyMissingFromABlockLeavesItsSectionEmpty) {
  setDevice("dev-1");
  fillEc(test::ecTestKey().keyPem, 2, 2);
  Run run = finish();
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.err, "Warning: keybox \"dev-1\" has no rsa key\n");
  RecordItems items = readRecord(bytesOf(record()));
  ASSERT_TRUE(items.sound);
  EXPECT_TRUE(items.rsaKey.empty());
  EXPECT_TRUE(items.rsaCerts.empty());
  EXPECT_EQ(items.ecCerts.size(), 2u);

  setDevice("dev-1");
  run = finish();
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(run.err, "Warning: keybox \"dev-1\" has no rsa key\nWarning: keybox \"dev-1\" has no ecdsa key\n");
  const std::string rec = record();
  EXPECT_EQ(static_cast<uint8_t>(rec[7]), 44 + 5);
  EXPECT_TRUE(readRecord(bytesOf(rec)).sound);
}

// A refused keybox: one line on standard error, nothing on standard output,
// no key file. Checks run in a fixed order, so the first reason wins.
TEST_F(KeyboxTest, RefusalsNameTheirReason) {
  const std::string rsaKey = test::rsaTestKey().keyPem;
  const std::string ecKey = test::ecTestKey().keyPem;
  const std::string big = fixtureText("carecord/rsa-3584.pem");
  struct Case {
    const char* name;
    std::string reason;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"recorded by the reader", "rsa private key text is over 3072 bytes",
       [] { refuseKeybox("rsa private key text is over 3072 bytes"); }},
      {"reader's reason comes first", "ecdsa certificate 3 text is over 3072 bytes",
       [] {
         refuseKeybox("ecdsa certificate 3 text is over 3072 bytes");
         setDevice("dev/1");
       }},
      {"slash in the identifier", "device identifier contains '/'", [] { setDevice("../x"); }},
      {"slash before counts", "device identifier contains '/'",
       [] {
         setDevice("a/b");
         keyBox.rsaKey.numberOfCertificates = 9;
       }},
      {"nine certificates", "rsa declares 9 certificates; at most 8 fit",
       [] { keyBox.rsaKey.numberOfCertificates = 9; }},
      {"negative count", "ecdsa declares -1 certificates; at most 8 fit",
       [] { keyBox.ecdsaKey.numberOfCertificates = 0xffffffffu; }},
      {"counts before conversion", "ecdsa declares 12 certificates; at most 8 fit",
       [] {
         fillRsa("garbage", 3, 3);
         keyBox.ecdsaKey.numberOfCertificates = 12;
       }},
      {"damaged key", "rsa private key does not decode",
       [&] { fillRsa(replaceAll(rsaKey, "MIIE", "MIIF"), 3, 3); }},
      {"encrypted key", "ecdsa private key does not decode",
       [] { fillEc(fixtureText("carecord/ec-encrypted.pem"), 3, 3); }},
      {"EC key in the rsa block", "rsa private key does not decode", [&] { fillRsa(ecKey, 3, 3); }},
      {"RSA key in the ecdsa block", "ecdsa private key does not decode", [&] { fillEc(rsaKey, 3, 3); }},
      {"certificates but no key", "ecdsa private key does not decode", [] { fillEc("", 3, 3); }},
      {"certificate the document did not give", "rsa certificate 3 does not decode", [&] { fillRsa(rsaKey, 3, 4); }},
      {"damaged certificate", "ecdsa certificate 1 does not decode",
       [] {
         fillEc(test::ecTestKey().keyPem, 3, 3);
         std::memcpy(keyBox.ecdsaKey.certificates[1].pem + 40, "!!!!", 4);
       }},
      {"key DER too long", "rsa private key DER is " + std::to_string(plainDer(PemItem::kRsaKey, big).size()) +
                               " bytes; at most 2048 fit",
       [&] { fillRsa(big, 3, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    initElm();
    fillKeybox("dev-1");
    c.spoil();
    const std::string id = keyboxNotes.deviceId;
    Run run = finish();
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: keybox \"" + id + "\" skipped: " + c.reason + "\n");
    EXPECT_FALSE(test::fileExists("out"));
  }
}

TEST_F(KeyboxTest, FailedWriteKeepsTheRecordButNotTheCertificateTexts) {
  test::writeFile("out", "a file where the directory belongs");
  fillKeybox("dev-1");
  Run run = finish();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.out.rfind("ca_data.header CA:37004seraze_ca\n", 0), 0u);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyBox.deviceID), 5), "dev-1");
  EXPECT_EQ(keyboxNotes.deviceId, "dev-1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyBox.rsaKey.privateKeyPem), keyBox.rsaKey.privateKeyLen),
            test::rsaTestKey().keyPem);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keyBox.ecdsaKey.privateKeyPem), keyBox.ecdsaKey.privateKeyLen),
            test::ecTestKey().keyPem);
  for (const KeyBlock* block : {&keyBox.rsaKey, &keyBox.ecdsaKey}) {
    EXPECT_EQ(block->numberOfCertificates, 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GT(block->certificates[i].len, 0u);
      EXPECT_TRUE(std::all_of(block->certificates[i].pem, block->certificates[i].pem + kPemTextSize,
                              [](uint8_t b) { return b == 0; }));
    }
  }
}

}  // namespace
}  // namespace qx
