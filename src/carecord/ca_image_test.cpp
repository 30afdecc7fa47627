// Whole keyboxes through finishKeybox: the CA image, the record, refusals,
// warnings, and the wiping of key material whatever the outcome.
#include "carecord/ca_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

std::string fixtureText(const std::string& name) { return test::readFile(test::fixture(name)); }
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> plainDer(PemItem item, const std::string& text) {
  std::vector<uint8_t> der;
  EXPECT_TRUE(pemToDerPlain(item, bytesOf(text), text.size(), &der));
  return der;
}

std::vector<uint8_t> slotBytes(const DerSlot& slot) { return {slot.data, slot.data + slot.len}; }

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

std::vector<std::vector<uint8_t>> plainChain(const std::vector<std::string>& pems, size_t n) {
  std::vector<std::vector<uint8_t>> ders;
  for (size_t i = 0; i < n; ++i) ders.push_back(plainDer(PemItem::kCertificate, pems[i]));
  return ders;
}

/// A worker's view of one keybox: the value, its decoder, the image and the
/// record buffer it converts into.
class KeyboxTest : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(image.get(), 0xa5, sizeof *image); }  // whatever an earlier keybox left

  void fillRsa(const std::string& keyPem, size_t certs, uint32_t declared) {
    const auto& chain = test::rsaTestKey().certPems;
    fillBlock(keybox->record.rsaKey, KEY_ALGO_RSA, keyPem, {chain.begin(), chain.begin() + certs}, declared);
  }
  void fillEc(const std::string& keyPem, size_t certs, uint32_t declared) {
    const auto& chain = test::ecTestKey().certPems;
    fillBlock(keybox->record.ecdsaKey, KEY_ALGO_ECDSA, keyPem, {chain.begin(), chain.begin() + certs}, declared);
  }
  void setDevice(const std::string& id) {
    std::memset(keybox->record.deviceID, 0, sizeof keybox->record.deviceID);
    std::memcpy(keybox->record.deviceID, id.data(), std::min(id.size(), sizeof keybox->record.deviceID));
    keybox->notes.deviceId = id;
  }
  // The usual keybox: both keys with their whole chains.
  void fillKeybox(const std::string& id) {
    initElm(keybox.get());
    setDevice(id);
    fillRsa(test::rsaTestKey().keyPem, 3, 3);
    fillEc(test::ecTestKey().keyPem, 3, 3);
  }
  bool finish(const ConsistencyChecks& checks = {}) {
    std::fill(record.begin(), record.end(), 0);
    return finishKeybox(*keybox, decoder, image.get(), record.data(), &conversion, checks);
  }
  void expectKeysWiped() {
    EXPECT_TRUE(allZero(keybox->record.rsaKey.privateKeyPem, kPemTextSize));
    EXPECT_TRUE(allZero(keybox->record.ecdsaKey.privateKeyPem, kPemTextSize));
    EXPECT_TRUE(allZero(&image->rsa.key_der, sizeof image->rsa.key_der));
    EXPECT_TRUE(allZero(&image->ec.key_der, sizeof image->ec.key_der));
  }

  std::unique_ptr<ParsedKeybox> keybox = std::make_unique<ParsedKeybox>();
  PemDecoder decoder;
  std::unique_ptr<CaImage> image = std::make_unique<CaImage>();
  std::vector<uint8_t> record = std::vector<uint8_t>(CA_RECORD_SIZE);
  KeyboxConversion conversion;
};

TEST_F(KeyboxTest, ImageHoldsThePlainEncodings) {
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 3, 3);
  fillEc(test::ecTestKey().keyPem, 2, 2);
  const KeyboxRecord before = keybox->record;
  std::string reason;
  ASSERT_TRUE(buildCaImage(keybox->record, decoder, image.get(), &reason)) << reason;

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
  EXPECT_EQ(std::memcmp(&before, &keybox->record, sizeof before), 0);  // building reads the keybox only
}

TEST_F(KeyboxTest, RecordCarriesEveryItemAndItsLines) {
  fillKeybox("dev-1");
  ASSERT_TRUE(finish()) << conversion.refusal;
  EXPECT_EQ(conversion.refusal, "");
  EXPECT_TRUE(conversion.warnings.empty());

  EXPECT_EQ(record, test::recordBytes("dev-1",
                                      {plainDer(PemItem::kRsaKey, test::rsaTestKey().keyPem),
                                       plainChain(test::rsaTestKey().certPems, 3)},
                                      {plainDer(PemItem::kEcKey, test::ecTestKey().keyPem),
                                       plainChain(test::ecTestKey().certPems, 3)}));
  EXPECT_EQ(conversion.recordSize, record[7] | record[8] << 8);

  char hex[64] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 3 * i, 4, "%02x,", record[static_cast<size_t>(i)]);
  const std::string lines = conversion.printout.textOf(Stream::kDiag);
  EXPECT_EQ(lines.rfind("ca_data.header CA:37004seraze_ca\n\nseraze_rsa0,3,", 0), 0u) << lines;
  EXPECT_TRUE(lines.ends_with(std::string(hex) + "\n----seralize ok!----\n")) << lines;
  EXPECT_EQ(conversion.printout.pieceCount(), 1u);  // diagnostics only
  expectKeysWiped();
}

TEST_F(KeyboxTest, LaterKeyboxWithFewerItemsLeavesNothingOfTheEarlierOne) {
  fillKeybox("dev-1");
  ASSERT_TRUE(finish());
  initElm(keybox.get());
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 1, 1);
  fillEc(test::ecTestKey().keyPem, 0, 0);
  ASSERT_TRUE(finish());
  const std::vector<uint8_t> second = record;

  // The same keybox for a worker that has seen nothing before.
  PemDecoder fresh;
  auto freshImage = std::make_unique<CaImage>();
  initElm(keybox.get());
  setDevice("dev-1");
  fillRsa(test::rsaTestKey().keyPem, 1, 1);
  fillEc(test::ecTestKey().keyPem, 0, 0);
  std::vector<uint8_t> alone(CA_RECORD_SIZE);
  ASSERT_TRUE(finishKeybox(*keybox, fresh, freshImage.get(), alone.data(), &conversion));
  EXPECT_EQ(alone, second);
  EXPECT_EQ(second, test::recordBytes("dev-1",
                                      {plainDer(PemItem::kRsaKey, test::rsaTestKey().keyPem),
                                       plainChain(test::rsaTestKey().certPems, 1)},
                                      {plainDer(PemItem::kEcKey, test::ecTestKey().keyPem), {}}));
}

TEST_F(KeyboxTest, KeyMissingFromABlockLeavesItsSectionEmptyWithAWarning) {
  setDevice("dev-1");
  fillEc(test::ecTestKey().keyPem, 2, 2);
  ASSERT_TRUE(finish());
  EXPECT_EQ(conversion.warnings, std::vector<std::string>{"has no rsa key"});
  EXPECT_EQ(record, test::recordBytes("dev-1", {},
                                      {plainDer(PemItem::kEcKey, test::ecTestKey().keyPem),
                                       plainChain(test::ecTestKey().certPems, 2)}));

  initElm(keybox.get());
  setDevice("dev-1");
  ASSERT_TRUE(finish());
  EXPECT_EQ(conversion.warnings, (std::vector<std::string>{"has no rsa key", "has no ecdsa key"}));
  EXPECT_EQ(record[7], 44 + 5);
  EXPECT_EQ(record, test::recordBytes("dev-1", {}, {}));
}

// A refused keybox: the reason, no lines, no record, and its keys wiped all
// the same. Checks run in a fixed order, so the first reason wins.
TEST_F(KeyboxTest, RefusalsNameTheirReason) {
  const std::string rsaKey = test::rsaTestKey().keyPem;
  const std::string ecKey = test::ecTestKey().keyPem;
  const std::string big = fixtureText("carecord/rsa-3584.pem");
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  KeyboxRecord& r = keybox->record;
  struct Case {
    const char* name;
    std::string reason;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"recorded by the reader", "rsa private key text is over 3072 bytes",
       [&] { refuseKeybox(&keybox->notes, "rsa private key text is over 3072 bytes"); }},
      {"reader's reason comes first", "ecdsa certificate 3 text is over 3072 bytes",
       [&] {
         refuseKeybox(&keybox->notes, "ecdsa certificate 3 text is over 3072 bytes");
         setDevice("dev/1");
       }},
      {"slash in the identifier", "device identifier contains '/'", [&] { setDevice("../x"); }},
      {"slash before counts", "device identifier contains '/'",
       [&] {
         setDevice("a/b");
         r.rsaKey.numberOfCertificates = 9;
       }},
      {"nine certificates", "rsa declares 9 certificates; at most 8 fit", [&] { r.rsaKey.numberOfCertificates = 9; }},
      {"negative count", "ecdsa declares -1 certificates; at most 8 fit",
       [&] { r.ecdsaKey.numberOfCertificates = 0xffffffffu; }},
      {"counts before conversion", "ecdsa declares 12 certificates; at most 8 fit",
       [&] {
         fillRsa("garbage", 3, 3);
         r.ecdsaKey.numberOfCertificates = 12;
       }},
      {"damaged key", "rsa private key does not decode", [&] { fillRsa(replaced(rsaKey, "MIIE", "MIIF"), 3, 3); }},
      {"encrypted key", "ecdsa private key does not decode",
       [&] { fillEc(fixtureText("carecord/ec-encrypted.pem"), 3, 3); }},
      {"EC key in the rsa block", "rsa private key does not decode", [&] { fillRsa(ecKey, 3, 3); }},
      {"RSA key in the ecdsa block", "ecdsa private key does not decode", [&] { fillEc(rsaKey, 3, 3); }},
      {"certificates but no key", "ecdsa private key does not decode", [&] { fillEc("", 3, 3); }},
      {"certificate the document did not give", "rsa certificate 3 does not decode", [&] { fillRsa(rsaKey, 3, 4); }},
      {"damaged certificate", "ecdsa certificate 1 does not decode",
       [&] {
         fillEc(test::ecTestKey().keyPem, 3, 3);
         std::memcpy(r.ecdsaKey.certificates[1].pem + 40, "!!!!", 4);
       }},
      {"key DER too long",
       "rsa private key DER is " + std::to_string(plainDer(PemItem::kRsaKey, big).size()) + " bytes; at most 2048 fit",
       [&] { fillRsa(big, 3, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fillKeybox("dev-1");
    c.spoil();
    EXPECT_FALSE(finish());
    EXPECT_EQ(conversion.refusal, c.reason);
    EXPECT_TRUE(conversion.printout.empty());
    EXPECT_TRUE(conversion.warnings.empty());
    EXPECT_TRUE(allZero(record.data(), record.size()));
    expectKeysWiped();
  }
}

// The keys go as soon as the record is made, whatever comes of it after;
// the certificates and the rest of the keybox stay for whoever reports it.
TEST_F(KeyboxTest, KeysAreWipedOnceTheRecordIsMade) {
  fillKeybox("dev-1");
  ASSERT_TRUE(finish());
  expectKeysWiped();
  EXPECT_EQ(keybox->notes.deviceId, "dev-1");
  EXPECT_EQ(keybox->record.rsaKey.privateKeyLen, test::rsaTestKey().keyPem.size());
  for (const KeyBlock* block : {&keybox->record.rsaKey, &keybox->record.ecdsaKey})
    EXPECT_GT(block->certificates[2].len, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(keybox->record.rsaKey.certificates[0].pem),
                        keybox->record.rsaKey.certificates[0].len),
            test::rsaTestKey().certPems[0]);
}

// The consistency checks run on the built image, before its keys are wiped:
// warnings, or (--strict) one refusal.
TEST_F(KeyboxTest, ConsistencyChecksWarnOrRefuse) {
  ChainChecker checker;
  const auto mismatched = [&] {
    fillKeybox("qx-check");
    // The EC certificates under the RSA key, and the RSA chain without its
    // intermediate.
    const auto& rsaChain = test::rsaTestKey().certPems;
    fillBlock(keybox->record.rsaKey, KEY_ALGO_RSA, test::rsaTestKey().keyPem, {test::ecTestKey().certPems[0]}, 1);
    fillBlock(keybox->record.ecdsaKey, KEY_ALGO_ECDSA, test::ecTestKey().keyPem,
              {test::ecTestKey().certPems[0], rsaChain[2]}, 2);
  };
  mismatched();
  ASSERT_TRUE(finish({&checker, false}));
  EXPECT_EQ(conversion.refusal, "");
  EXPECT_EQ(conversion.warnings, (std::vector<std::string>{"rsa key does not match certificate 0",
                                                            "ecdsa certificate 0 is not issued by certificate 1"}));
  expectKeysWiped();

  mismatched();
  EXPECT_FALSE(finish({&checker, true}));
  EXPECT_EQ(conversion.refusal,
            "rsa key does not match certificate 0; ecdsa certificate 0 is not issued by certificate 1");
  EXPECT_TRUE(conversion.warnings.empty());
  EXPECT_TRUE(allZero(record.data(), record.size()));  // no record for a refused keybox
  expectKeysWiped();

  // A keybox that hangs together passes both ways; without a checker
  // nothing is checked.
  for (bool refuse : {false, true}) {
    fillKeybox("qx-good");
    EXPECT_TRUE(finish({&checker, refuse}));
    EXPECT_TRUE(conversion.warnings.empty());
  }
  mismatched();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(conversion.warnings.empty());

  // Refusing, every warning counts, the reader's first, a missing key last.
  for (bool refuse : {false, true}) {
    mismatched();
    keybox->notes.warnings.push_back("has a Key without an algorithm; it is ignored");
    keybox->record.ecdsaKey.privateKeyLen = 0;
    keybox->record.ecdsaKey.numberOfCertificates = 0;
    EXPECT_EQ(finish({&checker, refuse}), !refuse);
    if (refuse) {
      EXPECT_EQ(conversion.refusal,
                "has a Key without an algorithm; it is ignored; rsa key does not match certificate 0; has no ecdsa key");
      EXPECT_TRUE(conversion.warnings.empty());
    } else {
      EXPECT_EQ(conversion.warnings,
                (std::vector<std::string>{"rsa key does not match certificate 0", "has no ecdsa key"}));
    }
    expectKeysWiped();
  }
}

}  // namespace
}  // namespace qx
