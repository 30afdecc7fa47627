// The PEM decoder against the library's plain calls: certificates, odd
// encodings, block choice and text layouts.
#include "carecord/convert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ossl_ptr.h"
#include "testutil.h"
#include "carecord/convert_test_support.h"

namespace qx {
namespace {

using namespace test;

// ---------------------------------------------------------------------------
// Certificates.

TEST(PemDecoderCertificates, EveryFixtureAndGeneratedItemTakesTheFastPath) {
  std::vector<ItemCase> cases;
  std::vector<std::string> names;
  for (const char* name : kCertNames) cases.push_back({name, PemItem::kCertificate, fixtureText(name), Expect::kFast});
  for (const char* name : kOtherCertNames)
    cases.push_back({name, PemItem::kCertificate, fixtureText(name), Expect::kFast});
  const auto generated = documentItems(fixtureText("carecord/keyboxgen.xml"));
  ASSERT_EQ(generated.size(), 24u);  // three keyboxes of two keys and six certificates
  for (const auto& [item, text] : generated) cases.push_back({"keyboxgen item", item, text, Expect::kFast});
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}


TEST(PemDecoderCertificates, OddEncodingsGiveThePlainBytes) {
  const std::string rsa = fixtureText("rsa-device.crt");  // version 1: no version field
  const std::string ec = fixtureText("ec-inter.crt");     // version 3, with extensions
  const auto kLong = Der::Length::kLongForm;
  const auto kIndefinite = Der::Length::kIndefinite;
  const ItemCase cases[] = {
      // Lengths the encoder would not write: the TBS is kept as it came.
      {"certificate length in long form", PemItem::kCertificate,
       editElements(rsa, [&](Der& c) { c.length = kLong; }), Expect::kFast},
      {"key info length in long form", PemItem::kCertificate,
       editElements(ec, [&](Der& c) { keyInfoOf(c).length = kLong; }), Expect::kFast},
      {"issuer and key bits in long form", PemItem::kCertificate,
       editElements(rsa,
                    [&](Der& c) {
                      tbsOf(c).elements[2].length = kLong;
                      keyInfoOf(c).elements[1].length = kLong;
                    }),
       Expect::kFast},
      {"TBS length in long form", PemItem::kCertificate, editElements(ec, [&](Der& c) { tbsOf(c).length = kLong; }),
       Expect::kFast},
      {"version 1 written out", PemItem::kCertificate,
       editElements(rsa,
                    [](Der& c) {
                      Der version{0xa0, {}, {Der{0x02, {0}, {}, {}}}, {}};
                      tbsOf(c).elements.insert(tbsOf(c).elements.begin(), version);
                    }),
       Expect::kFast},
      // Indefinite lengths up to the key info: the default context agrees,
      // but the walk that proves it takes definite lengths only.
      {"key info of indefinite length", PemItem::kCertificate,
       editElements(rsa, [&](Der& c) { keyInfoOf(c).length = kIndefinite; }), Expect::kPlain},
      {"TBS of indefinite length", PemItem::kCertificate,
       editElements(ec, [&](Der& c) { tbsOf(c).length = kIndefinite; }), Expect::kPlain},
      {"certificate of indefinite length", PemItem::kCertificate,
       editElements(ec, [&](Der& c) { c.length = kIndefinite; }), Expect::kPlain},
      {"extensions of indefinite length", PemItem::kCertificate,
       editElements(ec, [&](Der& c) { tbsOf(c).elements.back().length = kIndefinite; }), Expect::kFast},
      // Keys that the default context cannot decode: the certificate still does.
      {"unknown key algorithm", PemItem::kCertificate,
       editElements(rsa, [](Der& c) { keyInfoOf(c).elements[0].elements[0].contents = {0x2a, 0x03, 0x04}; }),
       Expect::kFast},
      {"RSA key that does not decode", PemItem::kCertificate,
       editElements(rsa, [](Der& c) { keyInfoOf(c).elements[1].contents[1] = 0x31; }), Expect::kFast},
      {"EC point off the curve", PemItem::kCertificate,
       editElements(ec, [](Der& c) { keyInfoOf(c).elements[1].contents.back() ^= 1; }), Expect::kFast},
      {"EC key on an unknown curve", PemItem::kCertificate,
       editElements(ec, [](Der& c) { keyInfoOf(c).elements[0].elements[1].contents = {0x2a, 0x03, 0x04}; }),
       Expect::kFast},
      {"key bits missing", PemItem::kCertificate,
       editElements(ec, [](Der& c) { keyInfoOf(c).elements[1].contents = {0}; }), Expect::kFast},
      {"unknown signature algorithm", PemItem::kCertificate,
       editElements(ec, [](Der& c) { c.elements[1].elements[0].contents = {0x2a, 0x03, 0x04}; }), Expect::kFast},
      {"DER over 2048 bytes", PemItem::kCertificate,
       editElements(rsa, [](Der& c) { c.elements[2].contents.resize(1630, 0x5a); }), Expect::kSame},
      {"byte after the certificate", PemItem::kCertificate, editDer(rsa, [](auto& d) { d.push_back(0); }),
       Expect::kFast},
      // Damage.
      {"damaged text", PemItem::kCertificate, replaceAll(rsa, "MII", "MIA"), Expect::kRefused},
      {"cut short", PemItem::kCertificate, editDer(ec, [](auto& d) { d.resize(d.size() - 10); }), Expect::kRefused},
      {"not a SEQUENCE", PemItem::kCertificate, editDer(ec, [](auto& d) { d[0] = 0x31; }), Expect::kRefused},
      {"key info missing", PemItem::kCertificate,
       editElements(ec, [](Der& c) { tbsOf(c).elements.erase(tbsOf(c).elements.begin() + 6); }), Expect::kRefused},
      {"key info not a SEQUENCE", PemItem::kCertificate,
       editElements(ec, [](Der& c) { keyInfoOf(c).tag = 0x31; }), Expect::kRefused},
  };
  for (const ItemCase& c : cases) expectSameAsPlain(c);

  // The library keeps a TBS as it came: its long form lengths stay.
  const std::string longInside = editElements(ec, [&](Der& c) { keyInfoOf(c).length = kLong; });
  Der inside = Der::parse(firstBlock(longInside).der);
  EXPECT_EQ(Der::parse(plainDer(PemItem::kCertificate, longInside)).elements[0].bytes(), inside.elements[0].bytes());
}

TEST(PemDecoderCertificates, BlocksAreChosenAsThePlainReaderChoosesThem) {
  const std::string rsa = fixtureText("rsa-device.crt");
  const std::string ec = fixtureText("ec-device.crt");
  const std::string trusted = replaceAll(ec, " CERTIFICATE-----", " TRUSTED CERTIFICATE-----");
  const ItemCase cases[] = {
      {"old block name", PemItem::kCertificate, replaceAll(rsa, " CERTIFICATE-----", " X509 CERTIFICATE-----"),
       Expect::kFast},
      {"trusted certificate alone", PemItem::kCertificate, trusted, Expect::kRefused},
      {"trusted certificate, then one", PemItem::kCertificate, trusted + rsa, Expect::kFast},
      {"key, then the certificate", PemItem::kCertificate, fixtureText("ec-device.pem") + rsa, Expect::kFast},
      {"two certificates", PemItem::kCertificate, rsa + ec, Expect::kFast},
      {"text around the block", PemItem::kCertificate, "subject=/O=qx test\n" + rsa + "trailing text\n",
       Expect::kFast},
      {"CRLF line ends", PemItem::kCertificate, replaceAll(ec, "\n", "\r\n"), Expect::kFast},
      {"indented lines", PemItem::kCertificate, replaceAll(ec, "\n", "\n  "), Expect::kSame},
      {"no end line", PemItem::kCertificate, rsa.substr(0, rsa.find("-----END")), Expect::kRefused},
      {"encrypted", PemItem::kCertificate,
       replaceAll(ec, "CERTIFICATE-----\n",
                  "CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,B8A7320047A00053FD4140318CE58378\n\n"),
       Expect::kRefused},
      {"header that is no encryption", PemItem::kCertificate,
       replaceAll(ec, "CERTIFICATE-----\n", "CERTIFICATE-----\nComment: test\n\n"), Expect::kSame},
      {"an EC key", PemItem::kCertificate, fixtureText("ec-device.pem"), Expect::kRefused},
      {"empty", PemItem::kCertificate, "", Expect::kRefused},
  };
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

// A PEM block written by hand: its base64 lines width characters long, each
// ended by eol.
std::string pemBlockText(const std::string& name, const std::vector<uint8_t>& der, size_t width,
                         const std::string& eol = "\n") {
  std::string base64(4 * ((der.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  std::string text = "-----BEGIN " + name + "-----" + eol;
  for (size_t at = 0; at < base64.size(); at += width) text += base64.substr(at, width) + eol;
  return text + "-----END " + name + "-----" + eol;
}

// The text layouts of a block: those that the decoder reads itself and those
// it leaves to PEM_read_bio give the plain reader's block, or its refusal.
TEST(PemDecoderText, LayoutsReadAsThePlainReaderReadsThem) {
  struct Item {
    PemItem item;
    const char* name;
    std::vector<uint8_t> der;
  };
  const Item items[] = {{PemItem::kRsaKey, "RSA PRIVATE KEY", firstBlock(fixtureText("rsa-device.pem")).der},
                        {PemItem::kEcKey, "EC PRIVATE KEY", firstBlock(fixtureText("ec-device.pem")).der},
                        {PemItem::kCertificate, "CERTIFICATE", firstBlock(fixtureText("ec-device.crt")).der}};
  for (const Item& it : items) {
    SCOPED_TRACE(it.name);
    const std::string text = pemBlockText(it.name, it.der, 64);
    std::string noEnd = text;
    noEnd.pop_back();
    // A certificate may carry bytes after its DER: they set the last line's length.
    auto padded = [&](size_t more) {
      std::vector<uint8_t> der = it.der;
      der.resize(der.size() + more);
      return pemBlockText(it.name, der, 64);
    };
    // (A key with bytes after it is no longer the encoder's DER.)
    const Expect fastUnlessKey = it.item == PemItem::kCertificate ? Expect::kFast : Expect::kSame;
    const ItemCase cases[] = {
        {"written by the library", it.item, pemText({it.name, "", it.der}), Expect::kFast},
        {"as the reader hands it over", it.item, "\n" + text, Expect::kFast},
        {"empty lines before, CRLF", it.item, "\r\n\n" + pemBlockText(it.name, it.der, 64, "\r\n"), Expect::kFast},
        {"END line ends the text", it.item, noEnd, Expect::kFast},
        {"text after the block", it.item, text + "trailing: text\n", Expect::kFast},
        {"last line of 64", it.item, padded((48 - it.der.size() % 48) % 48), fastUnlessKey},
        {"one padding character", it.item, padded((5 - it.der.size() % 3) % 3), fastUnlessKey},
        {"two padding characters", it.item, padded((4 - it.der.size() % 3) % 3), fastUnlessKey},
        {"lines of 76", it.item, pemBlockText(it.name, it.der, 76), Expect::kFast},
        {"lines of 4", it.item, pemBlockText(it.name, it.der, 4), Expect::kFast},
        {"line of 65", it.item, [&] {
           std::string t = text;
           const size_t second = t.find('\n', t.find('\n') + 1);
           t.erase(second, 1);  // joins the first two base64 lines
           return t;
         }(),
         Expect::kSame},
        {"blank line inside", it.item, [&] {
           std::string t = text;
           t.insert(t.find('\n', t.find('\n') + 1) + 1, "\n");
           return t;
         }(),
         Expect::kSame},
        {"blank after each line", it.item, replaceAll(text, "\n", "\n\n"), Expect::kSame},
        {"space at a line's end", it.item, replaceAll(text, "\n", " \n"), Expect::kFast},
        {"tab before BEGIN", it.item, "\t" + text, Expect::kSame},
        {"byte order mark", it.item, "\xef\xbb\xbf" + text, Expect::kSame},
        {"name in small letters", it.item, pemBlockText("certificate", it.der, 64), Expect::kRefused},
        {"END of another name", it.item, replaceAll(text, "-----END ", "-----END X"), Expect::kRefused},
        {"padding inside", it.item, [&] {
           std::string t = text;
           t[t.find('\n') + 10] = '=';
           return t;
         }(),
         Expect::kRefused},
        {"no base64", it.item, "-----BEGIN " + std::string(it.name) + "-----\n-----END " + it.name + "-----\n",
         Expect::kRefused},
    };
    for (const ItemCase& c : cases) expectSameAsPlain(c);
  }
}

TEST(PemDecoderCertificates, TextOverTheFieldIsRefusedUnread) {
  PemDecoder decoder;
  auto slot = std::make_unique<DerSlot>();
  std::string reason;
  // Only len bytes may be read: the text is not even there.
  static const uint8_t none[1] = {};
  EXPECT_FALSE(decoder.certificateToDer(none, kPemTextSize + 1, slot.get(), &reason));
  EXPECT_EQ(reason, "text is over 3072 bytes");
  EXPECT_EQ(decoder.certCacheStats().misses, 0u);
}

}  // namespace
}  // namespace qx
