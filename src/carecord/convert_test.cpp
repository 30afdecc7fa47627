/*
 * Checks that PemDecoder turns PEM keys and certificates into the same DER bytes as the plain
 * conversion, pemToDerPlain, and refuses what that refuses, plus any DER too long for a slot.
 * Inputs are fixtures or variants made from them: a PEM block is opened, its DER taken apart into
 * a tree, changed and written back as PEM. Tables pair each text with the way the decoder is
 * expected to take, and one shared routine runs a row through both conversions. Further tests
 * follow the certificate cache through its counters and run decoders on several threads at once,
 * each thread with its own.
 */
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

namespace qx {
namespace {

std::string fixtureText(const std::string& name) { return test::readFile(test::fixture(name)); }
// The pointer is into s, so s has to outlive its use; a pointer taken from a temporary string is
// good only until the end of that full expression.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// PEM and DER surgery, to make the odd shapes a document could carry.

struct PemParts {
  std::string name;
  // Encapsulated header lines such as Proc-Type, kept so that an edited block is written back with
  // them; empty for an ordinary block.
  std::string header;
  std::vector<uint8_t> der;
};

// Lets PEM_read_bio find the block, so text before the BEGIN line is skipped and blocks after the
// first are ignored. Without a readable block the result has an empty name and no DER, and
// Der::parse then throws on it instead of yielding an element.
PemParts firstBlock(const std::string& text) {
  // The memory BIO reads text in place without copying it, so text must stay unchanged while bio
  // is in use.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  PemParts parts;
  // On success the library hands over three allocations. They are copied into parts and then freed
  // here; on failure there is nothing to free.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    parts = {name, header, std::vector<uint8_t>(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return parts;
}

// Inverse of firstBlock. The library sets the layout, with base64 lines of 64 characters, so the
// line lengths and the surrounding text of the source are not reproduced.
std::string pemText(const PemParts& parts) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), parts.name.c_str(), parts.header.c_str(), parts.der.data(),
                static_cast<long>(parts.der.size()));
  char* data = nullptr;
  // data points into the BIO's own buffer, which goes away with bio; the returned string is a copy
  // made before that.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

/// A DER element taken apart to be changed and written again: its identifier
/// octet, and its contents or, when it is constructed, its elements. Lengths
/// are read in any definite form and written in the form asked for.
struct Der {
  enum class Length { kShortest, kLongForm, kIndefinite };
  // One octet only: tags of the multi-octet form, with all five low bits set, are not handled by
  // the parser.
  uint8_t tag = 0;
  // After parsing, just one of contents and elements can be filled. DER nested inside an OCTET
  // STRING or BIT STRING stays in contents as raw bytes, so edits to it are made by byte index. If
  // an edit fills both, contents is written first.
  std::vector<uint8_t> contents;
  std::vector<Der> elements;
  // Used for writing only. Parsing leaves it at kShortest whatever form was read, so an element
  // gets another form only when an edit sets it.
  Length length = Length::kShortest;

  // Reads one element that should fill the whole input. Bytes left over, or a nested length that
  // runs past the end, show as a mismatch between at and the size; a read beyond the vector by
  // at() throws std::out_of_range.
  static Der parse(const std::vector<uint8_t>& der) {
    size_t at = 0;
    Der whole = parseAt(der, &at);
    EXPECT_EQ(at, der.size()) << "bytes after the element";
    return whole;
  }

  // Builds the body before the header, because the length octets come first but depend on the
  // final size of all nested elements. An edit deep in the tree therefore corrects every enclosing
  // length by itself.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> body = contents;
    for (const Der& element : elements) {
      std::vector<uint8_t> b = element.bytes();
      body.insert(body.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out = {tag};
    const size_t n = body.size();
    if (length == Length::kIndefinite) {
      // 0x80 announces a length that is not given; the two zero octets appended after the body end
      // it. BER allows this on constructed elements only, so edits should ask for it only there.
      out.push_back(0x80);
    } else if (length == Length::kLongForm) {
      // 0x84 says that four length octets follow, needed or not. A body of 300 bytes gets 84 00 00
      // 01 2C, where the shortest form is 82 01 2C.
      out.insert(out.end(), {0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    } else if (n < 0x80) {
      out.push_back(uint8_t(n));
    } else {
      std::vector<uint8_t> digits;
      // Collects the length in base 256, most significant octet first: 300 gives 01 2C, and the
      // count of 2 then makes the leading octet 0x82. Lengths under 0x80 never come here, so
      // digits is not empty.
      for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), uint8_t(v));
      out.push_back(uint8_t(0x80 | digits.size()));
      out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    if (length == Length::kIndefinite) out.insert(out.end(), {0, 0});
    return out;
  }

 private:
  // Reads the element at *at and leaves *at just behind it, which is what lets the loop over
  // nested elements walk from one to the next. Lengths have to be definite, so output written with
  // kIndefinite must not be fed back in.
  static Der parseAt(const std::vector<uint8_t>& der, size_t* at) {
    Der e;
    e.tag = der.at((*at)++);
    size_t n = der.at((*at)++);
    // With the high bit set, the low seven bits count the length octets that follow: 82 01 2C
    // gives digits = 2 and n = 1 * 256 + 0x2C = 300. Otherwise the octet is the length itself.
    if (n & 0x80) {
      size_t digits = n & 0x7f;
      n = 0;
      while (digits-- > 0) n = n << 8 | der.at((*at)++);
    }
    const size_t end = *at + n;
    // Bit 0x20 marks a constructed element. SEQUENCE (0x30) and the context tags 0xa0 and 0xa1
    // have it and are split into elements; INTEGER (0x02), BIT STRING (0x03) and OCTET STRING
    // (0x04) do not.
    if (e.tag & 0x20) {
      while (*at < end) e.elements.push_back(parseAt(der, at));
    } else {
      e.contents.assign(der.begin() + static_cast<long>(*at), der.begin() + static_cast<long>(end));
      *at = end;
    }
    return e;
  }
};

// Changes the DER of the text's first block, as bytes or as elements.
std::string editDer(const std::string& text, const std::function<void(std::vector<uint8_t>&)>& edit) {
  // Only the first block survives the edit, under its old name and header. Text around it and
  // later blocks are dropped, so cases that need those add them after editing.
  PemParts parts = firstBlock(text);
  edit(parts.der);
  return pemText(parts);
}
std::string editElements(const std::string& text, const std::function<void(Der&)>& edit) {
  return editDer(text, [&](std::vector<uint8_t>& der) {
    // An edit works on the tree and need not care about lengths. Changes that break the DER
    // itself, such as a byte after the element or a cut end, go through editDer instead, since the
    // tree cannot express them.
    Der whole = Der::parse(der);
    edit(whole);
    der = whole.bytes();
  });
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so replacing a newline by CR and newline does not
  // find its own output again. from must not be empty: an empty string matches at every position
  // and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// For texts that must convert: a refusal is recorded as a test failure, but the caller goes on
// with whatever der holds.
std::vector<uint8_t> plainDer(PemItem item, const std::string& text) {
  std::vector<uint8_t> der;
  EXPECT_TRUE(pemToDerPlain(item, bytesOf(text), text.size(), &der));
  return der;
}

// Copies just the filled part of the slot, so a slot with len 0 gives an empty vector.
std::vector<uint8_t> slotBytes(const DerSlot& slot) { return {slot.data, slot.data + slot.len}; }

// ---------------------------------------------------------------------------
// The decoder against the plain calls, item by item.

enum class Expect {
  kFast,     // the readers accept it and the fast path takes it
  kPlain,    // the readers accept it, the fast path leaves it to them
  kRefused,  // the readers refuse it
  kSame,     // odd input: whatever the readers do, the conversion does too
};

struct ItemCase {
  // Not owned. The tables use string literals or the static name arrays, which outlive the cases;
  // text is a copy of its own.
  const char* name;
  PemItem item;
  std::string text;
  Expect expect;
};

// A certificate read as PEM_read_bio_X509 reads it, but decoded into an X509
// of a library context that holds only the null provider, then encoded: the
// other library context, for comparison with the default one.
bool nullContextDer(const std::string& text, std::vector<uint8_t>* der) {
  // Made on the first call and shared by later ones. Loading the null provider explicitly also
  // keeps the library from falling back to the default provider in this context, so no algorithms
  // are available there.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    EXPECT_NE(OSSL_PROVIDER_load(c, "null"), nullptr);
    return c;  // lives as long as the test
  }();
  der->clear();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  unsigned char* data = nullptr;
  long len = 0;
  // Without a callback the library would ask for a passphrase on the terminal when a block is
  // encrypted. Returning -1 makes such a block fail at once.
  auto refuse = [](char*, int, int, void*) { return -1; };
  // Asking for PEM_STRING_X509 also accepts the older X509 CERTIFICATE name and skips blocks of
  // other kinds, which is the choice PEM_read_bio_X509 makes.
  if (!PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio.get(), refuse, nullptr)) {
    ERR_clear_error();
    return false;
  }
  // The object is created first because its library context is fixed at creation; d2i_X509 then
  // decodes into it instead of making one in the default context.
  X509* raw = X509_new_ex(context, nullptr);
  // d2i_X509 moves the pointer it is given past what it read. A separate cursor keeps data at the
  // start of the allocation, where OPENSSL_free needs it.
  const unsigned char* cursor = data;
  const bool decoded = d2i_X509(&raw, &cursor, len) != nullptr;
  OPENSSL_free(data);
  // Ownership is taken only after decoding, because a failing d2i_X509 frees the object passed in
  // and sets raw to null. An owner made earlier would free it a second time.
  X509Ptr cert(raw);
  // The first call with a null output only measures. The second writes and advances its pointer,
  // hence the copy in out.
  const int derLen = decoded ? i2d_X509(cert.get(), nullptr) : 0;
  if (derLen > 0) {
    der->resize(static_cast<size_t>(derLen));
    unsigned char* out = der->data();
    i2d_X509(cert.get(), &out);
  }
  // Errors queued by a refused input would otherwise stay on this thread and could be taken for
  // those of a later call.
  ERR_clear_error();
  return derLen > 0;
}

// The decoder's result for c: bytes, decision and reason those of the plain
// calls; the way it took as c expects. A certificate is converted twice, a
// miss then a hit, by a decoder of its own; and the two library contexts,
// compared directly, agree on it, even where the decoder does not rely on it.
void expectSameAsPlain(const ItemCase& c) {
  // Names the case in each failure below, as the tables run many cases through the same
  // assertions.
  SCOPED_TRACE(c.name);
  std::vector<uint8_t> plain;
  const bool plainOk = pemToDerPlain(c.item, bytesOf(c.text), c.text.size(), &plain);
  if (c.item == PemItem::kCertificate) {
    std::vector<uint8_t> null;
    // Both vectors are compared after a refusal as well, and then both must be empty.
    EXPECT_EQ(nullContextDer(c.text, &null), plainOk) << "the library contexts decide otherwise";
    EXPECT_EQ(null, plain) << "the library contexts give other bytes";
  }
  PemDecoder decoder;
  const int rounds = c.item == PemItem::kCertificate ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    // A new slot and reason for each round, so that what the miss left behind cannot pass for the
    // result of the hit.
    auto slot = std::make_unique<DerSlot>();
    std::string reason;
    bool fast = false;
    const bool ok = c.item == PemItem::kCertificate
                        ? decoder.certificateToDer(bytesOf(c.text), c.text.size(), slot.get(), &reason, &fast)
                        : decoder.privateKeyToDer(c.item, bytesOf(c.text), c.text.size(), slot.get(), &reason, &fast);
    // Decoding is not enough for success: the DER also has to fit the slot. A readable input of
    // 2049 bytes must fail with "DER is 2049 bytes; at most 2048 fit", while unreadable input
    // gives "does not decode".
    if (plainOk && plain.size() <= DER_SLOT_SIZE) {
      // Leaves this function only, as the bytes of a failed conversion say nothing more; the
      // caller's loop still runs the remaining cases.
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(slotBytes(*slot), plain);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(slot->len, 0u);
      EXPECT_EQ(reason, plainOk ? "DER is " + std::to_string(plain.size()) + " bytes; at most 2048 fit"
                                : std::string("does not decode"));
    }
    // Runs in every round, so for a certificate the cache hit has to report the same way, fast or
    // plain, as the conversion that filled the entry.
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
}

// Most rows change one thing in the same traditional key, so a difference points at that change.
// The fast way is expected only where the DER is exactly what the encoder would write; valid keys
// in another shape have to come out right through the plain readers.
TEST(PemDecoderKeys, RsaFormsGiveThePlainBytes) {
  const std::string trad = fixtureText("rsa-device.pem");
  const std::string pkcs8 = fixtureText("carecord/rsa-pkcs8.pem");
  const std::string big = fixtureText("carecord/rsa-3584.pem");
  // The key's elements: version, n, e, d, p, q, dp, dq, qinv.
  ASSERT_EQ(Der::parse(firstBlock(trad).der).elements.size(), 9u);
  // The edits index the nine elements: 0 is the version, 2 is e, 8 is the coefficient. Setting the
  // top bit of an INTEGER's first octet makes it negative, as INTEGERs are two's complement. The
  // damaged row turns the opening base64 MIIE, bytes 30 82 04, into MIIF, bytes 30 82 05, so the
  // outer length claims 256 bytes more than are there.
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
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

TEST(PemDecoderKeys, EcFormsGiveThePlainBytes) {
  const std::string trad = fixtureText("ec-device.pem");
  // The key's elements: version, key, [0] parameters, [1] public key.
  ASSERT_EQ(Der::parse(firstBlock(trad).der).elements.size(), 4u);
  // Flips the lowest bit of the last of the 32 scalar octets of a P-256 key. The public key is
  // left alone, so the two no longer belong together.
  const auto otherScalar = [](Der& k) { k.elements[1].contents[31] ^= 1; };
  // Element 3 wraps the public key's BIT STRING, whose first octet counts unused bits; setting it
  // to 1 spoils the point. The damaged row turns MHcC, bytes 30 77 02, into MHgC, bytes 30 78 02:
  // the SEQUENCE then claims 120 bytes where 119 follow. Of the named curves here, the P- ones are
  // expected on the fast way, secp256k1 and brainpool on the plain one.
  const ItemCase cases[] = {
      {"traditional", PemItem::kEcKey, trad, Expect::kFast},
      {"with EC PARAMETERS", PemItem::kEcKey, fixtureText("carecord/ec-with-params.pem"), Expect::kFast},
      {"P-224", PemItem::kEcKey, fixtureText("carecord/ec-P-224.pem"), Expect::kFast},
      {"P-384", PemItem::kEcKey, fixtureText("carecord/ec-P-384.pem"), Expect::kFast},
      {"P-521", PemItem::kEcKey, fixtureText("carecord/ec-P-521.pem"), Expect::kFast},
      {"P-521 private key without its leading zero", PemItem::kEcKey,
       editElements(fixtureText("carecord/ec-P-521.pem"),
                    [](Der& k) {
                      // A P-521 scalar takes 66 octets, 528 bits for 521, so its first octet is 0
                      // or 1. Dropping it keeps the value only if it is 0, which the fixture has
                      // to provide. The assertion leaves just this lambda, with the key unchanged.
                      ASSERT_EQ(k.elements[1].contents.at(0), 0);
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
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

// ---------------------------------------------------------------------------
// Certificates.

const char* const kCertNames[] = {"rsa-device.crt", "rsa-inter.crt", "rsa-root.crt",
                                  "ec-device.crt",  "ec-inter.crt",  "ec-root.crt"};

// Certificates of other key kinds; the key info of the last carries explicit
// curve parameters.
const char* const kOtherCertNames[] = {"carecord/cert-ed25519.crt", "carecord/cert-ed448.crt",
                                       "carecord/cert-rsa-pss.crt", "carecord/cert-dsa.crt",
                                       "carecord/cert-brainpool.crt", "carecord/cert-ec-explicit.crt"};

// The PEM items of a data file, as the reader hands them over: each text
// from the line after its start tag, the lines without their indentation.
std::vector<std::pair<PemItem, std::string>> documentItems(const std::string& xml) {
  // Expects BEGIN and END on lines of their own, apart from indentation. An END without a BEGIN is
  // ignored, and a block still open at the end of the text is dropped.
  std::vector<std::pair<PemItem, std::string>> items;
  std::istringstream lines(xml);
  std::string line, text;
  bool inBlock = false;
  while (std::getline(lines, line)) {
    // On a line of blanks only, find_first_not_of gives npos and erase clears the whole line.
    line.erase(0, line.find_first_not_of(" \t"));
    // The leading newline stands for the rest of the line that holds the start tag, which the
    // reader hands over as part of the text.
    if (line.rfind("-----BEGIN ", 0) == 0) inBlock = true, text = "\n";
    if (inBlock) text += line + "\n";
    if (inBlock && line.rfind("-----END ", 0) == 0) {
      inBlock = false;
      // The kind comes from the END line alone, so base64 that happens to contain RSA cannot
      // mislead it. Whatever is neither a certificate nor an RSA key counts as an EC key.
      const PemItem item = line.find("CERTIFICATE") != std::string::npos ? PemItem::kCertificate
                           : line.find("RSA") != std::string::npos     ? PemItem::kRsaKey
                                                                       : PemItem::kEcKey;
      items.emplace_back(item, text);
    }
  }
  return items;
}

TEST(PemDecoderCertificates, EveryFixtureAndGeneratedItemTakesTheFastPath) {
  std::vector<ItemCase> cases;
  std::vector<std::string> names;
  for (const char* name : kCertNames) cases.push_back({name, PemItem::kCertificate, fixtureText(name), Expect::kFast});
  for (const char* name : kOtherCertNames)
    cases.push_back({name, PemItem::kCertificate, fixtureText(name), Expect::kFast});
  const auto generated = documentItems(fixtureText("carecord/keyboxgen.xml"));
  // Guards the loop below: if the splitting found nothing, the test would otherwise pass without
  // having checked the generated items.
  ASSERT_EQ(generated.size(), 24u);  // three keyboxes of two keys and six certificates
  for (const auto& [item, text] : generated) cases.push_back({"keyboxgen item", item, text, Expect::kFast});
  for (const ItemCase& c : cases) expectSameAsPlain(c);
}

// The fields of a certificate's DER, to change.
Der& tbsOf(Der& cert) { return cert.elements[0]; }
// Key info follows serial, signature algorithm, issuer, validity and subject, which makes it
// element 5. An explicit version, tag 0xa0, comes before them and moves it to 6. The reference
// points into cert, so inserting or erasing TBS elements invalidates it.
Der& keyInfoOf(Der& cert) {
  Der& tbs = tbsOf(cert);
  return tbs.elements[tbs.elements[0].tag == 0xa0 ? 6 : 5];
}

TEST(PemDecoderCertificates, OddEncodingsGiveThePlainBytes) {
  const std::string rsa = fixtureText("rsa-device.crt");  // version 1: no version field
  const std::string ec = fixtureText("ec-inter.crt");     // version 3, with extensions
  const auto kLong = Der::Length::kLongForm;
  const auto kIndefinite = Der::Length::kIndefinite;
  // In a key info, element 0 is the algorithm and element 1 the key's BIT STRING, whose octet 0
  // counts unused bits. The RSA row therefore changes octet 1, the tag of the inner SEQUENCE, and
  // the row without key bits leaves only the count. Erasing element 6 hits the key info because
  // this certificate has a version field.
  const ItemCase cases[] = {
      // Lengths the encoder would not write: the TBS is kept as it came.
      {"certificate length in long form", PemItem::kCertificate,
       editElements(rsa, [&](Der& c) { c.length = kLong; }), Expect::kFast},
      {"key info length in long form", PemItem::kCertificate,
       editElements(ec, [&](Der& c) { keyInfoOf(c).length = kLong; }), Expect::kFast},
      {"issuer and key bits in long form", PemItem::kCertificate,
       editElements(rsa,
                    [&](Der& c) {
                      // Element 2 is the issuer only because this certificate has no version
                      // field; with one it would be the signature algorithm.
                      tbsOf(c).elements[2].length = kLong;
                      keyInfoOf(c).elements[1].length = kLong;
                    }),
       Expect::kFast},
      {"TBS length in long form", PemItem::kCertificate, editElements(ec, [&](Der& c) { tbsOf(c).length = kLong; }),
       Expect::kFast},
      {"version 1 written out", PemItem::kCertificate,
       editElements(rsa,
                    [](Der& c) {
                      // Encodes as A0 03 02 01 00. Version 1 is the default value, which DER
                      // leaves out, so this is a form the encoder does not write itself. Inserting
                      // it moves the later fields by one.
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
  // Each of these certificates also goes through the null provider context, which is where keys
  // that the default context cannot decode would show a difference.
  for (const ItemCase& c : cases) expectSameAsPlain(c);

  // The library keeps a TBS as it came: its long form lengths stay.
  const std::string longInside = editElements(ec, [&](Der& c) { keyInfoOf(c).length = kLong; });
  Der inside = Der::parse(firstBlock(longInside).der);
  EXPECT_EQ(Der::parse(plainDer(PemItem::kCertificate, longInside)).elements[0].bytes(), inside.elements[0].bytes());
}

TEST(PemDecoderCertificates, BlocksAreChosenAsThePlainReaderChoosesThem) {
  const std::string rsa = fixtureText("rsa-device.crt");
  const std::string ec = fixtureText("ec-device.crt");
  // The pattern matches the BEGIN and END lines alike, so the block stays well formed. Only the
  // name changes; the DER is still that of the plain certificate.
  const std::string trusted = replaceAll(ec, " CERTIFICATE-----", " TRUSTED CERTIFICATE-----");
  // Where a row joins several blocks, the expected bytes are those of the block the plain reader
  // picks, so choosing a wrong one shows as a difference. The header rows match the END line too,
  // but what they add there is only text after the block.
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
  // Base64 gives four characters for each started group of three bytes: 121 bytes make 41 groups
  // and 164 characters. EVP_EncodeBlock also writes a terminating zero, which lands on the
  // string's own terminator.
  std::string base64(4 * ((der.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  std::string text = "-----BEGIN " + name + "-----" + eol;
  // substr stops at the end of the string, so the last line may be shorter. width must not be 0,
  // or the loop would not advance.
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
    // Drops the final newline, so that the text stops right after the dashes of the END line.
    noEnd.pop_back();
    // A certificate may carry bytes after its DER: they set the last line's length.
    auto padded = [&](size_t more) {
      // Grows a copy by zero bytes; more may be 0, which leaves the DER as it was.
      std::vector<uint8_t> der = it.der;
      der.resize(der.size() + more);
      return pemBlockText(it.name, der, 64);
    };
    // (A key with bytes after it is no longer the encoder's DER.)
    const Expect fastUnlessKey = it.item == PemItem::kCertificate ? Expect::kFast : Expect::kSame;
    // A line of 64 characters holds 48 bytes, so the padded sizes are worked out modulo 48 and 3.
    // For 121 bytes, 23 more give 144 = 3 * 48 and full lines; 1 more gives 122, remainder 2 and
    // one padding character; 0 more leaves remainder 1 and two. Since the increase can be 0, a key
    // may stay intact, so either outcome is allowed for it.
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
           // The first newline ends the BEGIN line and the second the first base64 line. Without
           // the second, that line has 64 + 64 = 128 characters.
           const size_t second = t.find('\n', t.find('\n') + 1);
           t.erase(second, 1);  // joins the first two base64 lines
           return t;
         }(),
         Expect::kSame},
        {"blank line inside", it.item, [&] {
           std::string t = text;
           // Puts the empty line between the first and second base64 lines, not next to BEGIN,
           // where an empty line could be read as the end of a header.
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
           // Hits the tenth character of the first base64 line, with data still following, where
           // padding is not allowed.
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
  // The claimed length is one over the limit while the array holds a single byte, so the length
  // has to be checked before the text is read or hashed for the cache.
  EXPECT_FALSE(decoder.certificateToDer(none, kPemTextSize + 1, slot.get(), &reason));
  EXPECT_EQ(reason, "text is over 3072 bytes");
  // The refusal comes ahead of the cache lookup and so does not count as a miss.
  EXPECT_EQ(decoder.certCacheStats().misses, 0u);
}

// ---------------------------------------------------------------------------
// The certificate cache of a decoder.

struct Converted {
  bool ok = false;
  std::string reason;
  std::vector<uint8_t> der;
};

// Copies the result out of the slot, so it stays valid after the slot is gone. After a failure der
// is empty.
Converted convertCert(PemDecoder& decoder, const std::string& text) {
  auto slot = std::make_unique<DerSlot>();
  Converted c;
  c.ok = decoder.certificateToDer(bytesOf(text), text.size(), slot.get(), &c.reason);
  c.der = slotBytes(*slot);
  return c;
}

TEST(PemDecoderCache, HitGivesTheBytesOfAMissAndOfThePlainCalls) {
  PemDecoder decoder;
  for (const char* name : kCertNames) {
    SCOPED_TRACE(name);
    const std::string text = fixtureText(name);
    // A snapshot: the counters run on through the loop because the names share one decoder, so
    // each pass checks only its own increase of one miss and one hit.
    const CertCacheStats before = decoder.certCacheStats();
    Converted miss = convertCert(decoder, text);
    Converted hit = convertCert(decoder, text);
    EXPECT_EQ(decoder.certCacheStats().misses, before.misses + 1);
    EXPECT_EQ(decoder.certCacheStats().hits, before.hits + 1);
    EXPECT_EQ(miss.der, plainDer(PemItem::kCertificate, text));
    EXPECT_EQ(hit.der, miss.der);
  }
  // The key is the exact text: the same certificate written otherwise is
  // converted on its own, to its own plain bytes.
  const std::string crlf = replaceAll(fixtureText("ec-root.crt"), "\n", "\r\n");
  const uint64_t misses = decoder.certCacheStats().misses;
  EXPECT_EQ(convertCert(decoder, crlf).der, plainDer(PemItem::kCertificate, crlf));
  EXPECT_EQ(decoder.certCacheStats().misses, misses + 1);
}

// Fills the cache with 100 distinct keys, from 0 to 99 trailing newlines, all for one certificate.
// No key repeats meanwhile, so the order of use is the order of arrival, and the first text is the
// one to have gone.
TEST(PemDecoderCache, StaysBoundedAndDropsTheLeastRecentlyUsed) {
  PemDecoder decoder;
  const std::string text = fixtureText("rsa-root.crt");
  const std::vector<uint8_t> der = plainDer(PemItem::kCertificate, text);
  // Text after the END line changes the key but not the certificate.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(convertCert(decoder, text + std::string(static_cast<size_t>(i), '\n')).der, der);
  const CertCacheStats filled = decoder.certCacheStats();
  EXPECT_EQ(filled.misses, 100u);
  // The limits leave the exact capacity free between 16 and 64 entries. It has to stay below 100,
  // or nothing would be dropped and the last check could not hold.
  EXPECT_LE(filled.entries, 64u);
  EXPECT_GE(filled.entries, 16u);
  EXPECT_EQ(convertCert(decoder, text + std::string(99, '\n')).der, der);  // the newest stays
  EXPECT_EQ(decoder.certCacheStats().hits, 1u);
  EXPECT_EQ(convertCert(decoder, text).der, der);  // the oldest went
  // The 100 misses of the filling plus one for the dropped text; the newest text before it was a
  // hit and added none.
  EXPECT_EQ(decoder.certCacheStats().misses, 101u);
}

TEST(PemDecoderCache, FailuresAreNotKept) {
  PemDecoder decoder;
  // Turns the opening bytes 30 82 into 30 80. That is the indefinite form, so the old length
  // octets are read as contents and decoding fails.
  const std::string damaged = replaceAll(fixtureText("ec-inter.crt"), "MII", "MIA");
  for (int i = 0; i < 2; ++i) {
    Converted c = convertCert(decoder, damaged);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.der.empty());
    EXPECT_EQ(c.reason, "does not decode");
  }
  // Two misses for the same text show that the second attempt was decoded again and not answered
  // from a remembered refusal.
  EXPECT_EQ(decoder.certCacheStats().misses, 2u);
  EXPECT_EQ(decoder.certCacheStats().entries, 0u);
}

TEST(PemDecoderCache, EachDecoderHasItsOwn) {
  const std::string text = fixtureText("ec-root.crt");
  PemDecoder first, second;
  convertCert(first, text);
  convertCert(first, text);
  EXPECT_EQ(convertCert(second, text).der, plainDer(PemItem::kCertificate, text));
  EXPECT_EQ(first.certCacheStats().hits, 1u);
  EXPECT_EQ(second.certCacheStats().hits, 0u);
  // The second decoder has to convert the text itself although the first one already holds it.
  EXPECT_EQ(second.certCacheStats().misses, 1u);

  // A decoder moved into another keeps its cache.
  PemDecoder moved(std::move(first));
  // The count goes from 1 to 2 because both the entry and the counters moved along. first is not
  // used again after the move.
  convertCert(moved, text);
  EXPECT_EQ(moved.certCacheStats().hits, 2u);
}

// ---------------------------------------------------------------------------
// Decoders on threads: each thread its own, all at once.

TEST(PemDecoderThreads, DecodersOnThreadsAtOnceGiveThePlainBytes) {
  std::vector<std::pair<PemItem, std::string>> items = documentItems(fixtureText("carecord/keyboxgen.xml"));
  items.emplace_back(PemItem::kRsaKey, fixtureText("carecord/rsa-pkcs8.pem"));  // the plain way, on threads too
  items.emplace_back(PemItem::kCertificate, editElements(fixtureText("rsa-device.crt"), [](Der& c) {
                       keyInfoOf(c).length = Der::Length::kIndefinite;
                     }));
  std::vector<std::vector<uint8_t>> plain;
  // Worked out before the threads start. From then on items and plain are only read, so the
  // threads can share them without a lock.
  for (const auto& [item, text] : items) plain.push_back(plainDer(item, text));

  // The one thing the threads write in common, hence atomic. The comparison results are gathered
  // here and checked once on the main thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, which holds because the threads are joined before items, plain and
    // wrong go out of scope. Decoder, slot and reason are made inside, one set for each thread.
    threads.emplace_back([&] {
      PemDecoder decoder;
      auto slot = std::make_unique<DerSlot>();
      std::string reason;
      // Later rounds let certificates come from the thread's cache while other threads are still
      // converting. With 26 items, 3 rounds and 4 threads this makes 312 conversions.
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < items.size(); ++i) {
          const auto& [item, text] = items[i];
          const bool ok = item == PemItem::kCertificate
                              ? decoder.certificateToDer(bytesOf(text), text.size(), slot.get(), &reason)
                              : decoder.privateKeyToDer(item, bytesOf(text), text.size(), slot.get(), &reason);
          // A failed conversion counts as wrong without looking at the slot.
          if (!ok || slotBytes(*slot) != plain[i]) ++wrong;
        }
      }
    });
  }
  // Joining comes before the counter is read, so that it is final; a std::thread destroyed while
  // still joinable would also end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qx
