// The PEM decoder against the library's plain calls: keys in every form.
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

// Each row pairs one PEM text with the outcome expected of it, and expectSameAsPlain converts that
// text by pemToDerPlain and by a PemDecoder and compares bytes, success and reason. Most rows come
// from one good key changed in one respect, so a failure points to a single condition of the fast
// path. The expectation also pins the route: a key that yields the right bytes still fails if it
// took the wrong path.
TEST(PemDecoderKeys, RsaFormsGiveThePlainBytes) {
  // Base of the edited rows. It has to meet every condition of rsaKeyFast as it stands, or the
  // kFast rows fail and the kPlain rows no longer show that their edit caused the fallback.
  const std::string trad = fixtureText("rsa-device.pem");
  // Holds a key under another block name, which rsaKeyFast turns down at its first block.
  const std::string pkcs8 = fixtureText("carecord/rsa-pkcs8.pem");
  // Chosen to overflow the slot: a 3584-bit key has two numbers of 448 bytes and five of 224,
  // which is 2016 bytes before tags, lengths, version and exponent, and those carry it past 2048.
  // The decoder must then refuse with the size in its reason, although the plain calls succeed.
  const std::string big = fixtureText("carecord/rsa-3584.pem");
  // The key's elements: version, n, e, d, p, q, dp, dq, qinv.
  ASSERT_EQ(Der::parse(firstBlock(trad).der).elements.size(), 9u);
  // Edits keep only the first block and recompute the enclosing lengths, so the DER stays well
  // formed unless a row breaks it on purpose. Setting the top bit of the coefficient makes it
  // negative, which isRsaKeyDer turns down; flipping a bit in its sixth byte leaves the form
  // intact, so that row asks only for agreement.
  const ItemCase cases[] = {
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
      {"version 1 with two primes", PemItem::kRsaKey, editElements(trad, [](Der& k) { k.elements[0].contents = {1}; }),
       Expect::kSame},
      {"version 5", PemItem::kRsaKey, editElements(trad, [](Der& k) { k.elements[0].contents = {5}; }), Expect::kPlain},
      {"negative coefficient", PemItem::kRsaKey,
       editElements(trad, [](Der& k) { k.elements[8].contents[0] |= 0x80; }), Expect::kPlain},
      {"coefficient that does not fit the key", PemItem::kRsaKey,
       editElements(trad, [](Der& k) { k.elements[8].contents[5] ^= 1; }), Expect::kSame},
      // Shapes that decode to the same key but are not the encoder's DER.
      {"length in long form", PemItem::kRsaKey, editElements(trad, [](Der& k) { k.length = Der::Length::kLongForm; }),
       Expect::kPlain},
      {"integer with a needless zero", PemItem::kRsaKey,
       editElements(trad, [](Der& k) { k.elements[2].contents.insert(k.elements[2].contents.begin(), 0); }),
       Expect::kPlain},
      {"indefinite length", PemItem::kRsaKey,
       editElements(trad, [](Der& k) { k.length = Der::Length::kIndefinite; }), Expect::kPlain},
      {"byte after the key", PemItem::kRsaKey, editDer(trad, [](auto& d) { d.push_back(0); }), Expect::kPlain},
      {"damaged", PemItem::kRsaKey, replaceAll(trad, "MIIE", "MIIF"), Expect::kRefused},
      {"cut short", PemItem::kRsaKey, trad.substr(0, trad.size() / 2), Expect::kRefused},
      {"empty", PemItem::kRsaKey, "", Expect::kRefused},
      {"encrypted", PemItem::kRsaKey, fixtureText("carecord/rsa-encrypted.pem"), Expect::kRefused},
      {"encrypted PKCS#8", PemItem::kRsaKey, fixtureText("carecord/rsa-pkcs8-encrypted.pem"), Expect::kRefused},
      {"EC key", PemItem::kRsaKey, fixtureText("ec-device.pem"), Expect::kRefused},
  };
  // A fatal assertion in the helper leaves only the helper, so the remaining rows still run, and
  // the trace names the row that failed.
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

// The EC rows centre on what ecKeyFast compares: the curve's encoded name, the exact widths of
// scalar and point, and the point's form.
TEST(PemDecoderKeys, EcFormsGiveThePlainBytes) {
  // Its scalar must be 32 bytes long, since otherScalar edits index 31, and its public key must be
  // present for the row that edits elements[3].
  const std::string trad = fixtureText("ec-device.pem");
  // The key's elements: version, key, [0] parameters, [1] public key.
  ASSERT_EQ(Der::parse(firstBlock(trad).der).elements.size(), 4u);
  // Flips the lowest bit of the big-endian scalar, so a last byte of 06 becomes 07. The width
  // stays 32 and the public key is left alone, so the two no longer match.
  const auto otherScalar = [](Der& k) { k.elements[1].contents[31] ^= 1; };
  // ecKeyFast checks the scalar's width but not its value, so the rows with a mismatched, zero or
  // too large scalar test that the plain calls agree with it. Curves outside the four in
  // FastCurves get null from named() and go to the plain conversion.
  const ItemCase cases[] = {
      {"traditional", PemItem::kEcKey, trad, Expect::kFast},
      {"with EC PARAMETERS", PemItem::kEcKey, fixtureText("carecord/ec-with-params.pem"), Expect::kFast},
      {"P-224", PemItem::kEcKey, fixtureText("carecord/ec-P-224.pem"), Expect::kFast},
      {"P-384", PemItem::kEcKey, fixtureText("carecord/ec-P-384.pem"), Expect::kFast},
      {"P-521", PemItem::kEcKey, fixtureText("carecord/ec-P-521.pem"), Expect::kFast},
      {"P-521 private key without its leading zero", PemItem::kEcKey,
       editElements(fixtureText("carecord/ec-P-521.pem"),
                    [](Der& k) {
                      // P-521 scalars take (521 + 7) / 8 = 66 bytes, and the first may be 0 or 1.
                      // Only a zero can be dropped without changing the number; on failure the
                      // assertion leaves just this lambda, with the key unedited.
                      ASSERT_EQ(k.elements[1].contents.at(0), 0);
                      // Leaves 65 bytes where orderBytes is 66, so the fast path declines a key
                      // whose value is unchanged.
                      k.elements[1].contents.erase(k.elements[1].contents.begin());
                    }),
       Expect::kPlain},
      {"secp256k1", PemItem::kEcKey, fixtureText("carecord/ec-secp256k1.pem"), Expect::kPlain},
      {"brainpool", PemItem::kEcKey, fixtureText("carecord/ec-brainpoolP256r1.pem"), Expect::kPlain},
      {"with EC PARAMETERS of another curve", PemItem::kEcKey, fixtureText("carecord/ec-with-other-params.pem"),
       Expect::kPlain},
      {"PKCS#8", PemItem::kEcKey, fixtureText("carecord/ec-pkcs8.pem"), Expect::kPlain},
      {"without public key", PemItem::kEcKey, fixtureText("carecord/ec-no-public.pem"), Expect::kPlain},
      {"explicit parameters", PemItem::kEcKey, fixtureText("carecord/ec-explicit.pem"), Expect::kPlain},
      {"compressed public key", PemItem::kEcKey, fixtureText("carecord/ec-compressed.pem"), Expect::kPlain},
      {"CRLF line ends", PemItem::kEcKey, replaceAll(trad, "\n", "\r\n"), Expect::kFast},
      {"PKCS#8, then another key", PemItem::kEcKey,
       fixtureText("carecord/ec-pkcs8.pem") + editElements(trad, otherScalar), Expect::kPlain},
      {"version 2", PemItem::kEcKey, editElements(trad, [](Der& k) { k.elements[0].contents = {2}; }), Expect::kPlain},
      {"public key of another scalar", PemItem::kEcKey, editElements(trad, otherScalar), Expect::kSame},
      {"private key zero", PemItem::kEcKey,
       editElements(trad, [](Der& k) { std::fill(k.elements[1].contents.begin(), k.elements[1].contents.end(), 0); }),
       Expect::kSame},
      {"private key over the order", PemItem::kEcKey,
       editElements(trad, [](Der& k) { std::fill(k.elements[1].contents.begin(), k.elements[1].contents.end(), 0xff); }),
       Expect::kSame},
      // Shapes that decode to the same key but are not the encoder's DER.
      {"length in long form", PemItem::kEcKey, editElements(trad, [](Der& k) { k.length = Der::Length::kLongForm; }),
       Expect::kPlain},
      {"private key with a leading zero", PemItem::kEcKey,
       editElements(trad, [](Der& k) { k.elements[1].contents.insert(k.elements[1].contents.begin(), 0); }),
       Expect::kPlain},
      {"private key one byte short", PemItem::kEcKey,
       editElements(trad, [](Der& k) { k.elements[1].contents.erase(k.elements[1].contents.begin()); }),
       Expect::kPlain},
      {"public key with unused bits", PemItem::kEcKey,
       editElements(trad, [](Der& k) { k.elements[3].elements[0].contents[0] = 1; }), Expect::kRefused},
      {"parameters in long form", PemItem::kEcKey,
       editElements(trad, [](Der& k) { k.elements[2].length = Der::Length::kLongForm; }), Expect::kPlain},
      {"byte after the key", PemItem::kEcKey, editDer(trad, [](auto& d) { d.push_back(0); }), Expect::kPlain},
      {"damaged", PemItem::kEcKey, replaceAll(trad, "MHcC", "MHgC"), Expect::kRefused},
      {"encrypted", PemItem::kEcKey, fixtureText("carecord/ec-encrypted.pem"), Expect::kRefused},
      {"RSA key", PemItem::kEcKey, fixtureText("rsa-device.pem"), Expect::kRefused},
      {"certificate", PemItem::kEcKey, fixtureText("ec-device.crt"), Expect::kRefused},
  };
  // Every row gets a new decoder, so no row relies on curves made for an earlier one and the order
  // of rows is free.
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

}  // namespace
}  // namespace qx
