// What the decoder's tests share: PEM and DER surgery to make the odd shapes
// a document could carry, and the check that the decoder gives the bytes of
// the library's plain calls.
#ifndef QX_CARECORD_CONVERT_TEST_SUPPORT_H_
#define QX_CARECORD_CONVERT_TEST_SUPPORT_H_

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

namespace qx::test {

inline std::string fixtureText(const std::string& name) { return test::readFile(test::fixture(name)); }
inline const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---------------------------------------------------------------------------
// PEM and DER surgery, to make the odd shapes a document could carry.

struct PemParts {
  std::string name;
  std::string header;
  std::vector<uint8_t> der;
};

inline PemParts firstBlock(const std::string& text) {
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

inline std::string pemText(const PemParts& parts) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), parts.name.c_str(), parts.header.c_str(), parts.der.data(),
                static_cast<long>(parts.der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

/// A DER element taken apart to be changed and written again: its identifier
/// octet, and its contents or, when it is constructed, its elements. Lengths
/// are read in any definite form and written in the form asked for.
struct Der {
  enum class Length { kShortest, kLongForm, kIndefinite };
  uint8_t tag = 0;
  std::vector<uint8_t> contents;
  std::vector<Der> elements;
  Length length = Length::kShortest;

  static Der parse(const std::vector<uint8_t>& der) {
    size_t at = 0;
    Der whole = parseAt(der, &at);
    EXPECT_EQ(at, der.size()) << "bytes after the element";
    return whole;
  }

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> body = contents;
    for (const Der& element : elements) {
      std::vector<uint8_t> b = element.bytes();
      body.insert(body.end(), b.begin(), b.end());
    }
    std::vector<uint8_t> out = {tag};
    const size_t n = body.size();
    if (length == Length::kIndefinite) {
      out.push_back(0x80);
    } else if (length == Length::kLongForm) {
      out.insert(out.end(), {0x84, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    } else if (n < 0x80) {
      out.push_back(uint8_t(n));
    } else {
      std::vector<uint8_t> digits;
      for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), uint8_t(v));
      out.push_back(uint8_t(0x80 | digits.size()));
      out.insert(out.end(), digits.begin(), digits.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    if (length == Length::kIndefinite) out.insert(out.end(), {0, 0});
    return out;
  }

 private:
  static Der parseAt(const std::vector<uint8_t>& der, size_t* at) {
    Der e;
    e.tag = der.at((*at)++);
    size_t n = der.at((*at)++);
    if (n & 0x80) {
      size_t digits = n & 0x7f;
      n = 0;
      while (digits-- > 0) n = n << 8 | der.at((*at)++);
    }
    const size_t end = *at + n;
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
inline std::string editDer(const std::string& text, const std::function<void(std::vector<uint8_t>&)>& edit) {
  PemParts parts = firstBlock(text);
  edit(parts.der);
  return pemText(parts);
}
inline std::string editElements(const std::string& text, const std::function<void(Der&)>& edit) {
  return editDer(text, [&](std::vector<uint8_t>& der) {
    Der whole = Der::parse(der);
    edit(whole);
    der = whole.bytes();
  });
}

inline std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

inline std::vector<uint8_t> plainDer(PemItem item, const std::string& text) {
  std::vector<uint8_t> der;
  EXPECT_TRUE(pemToDerPlain(item, bytesOf(text), text.size(), &der));
  return der;
}

inline std::vector<uint8_t> slotBytes(const DerSlot& slot) { return {slot.data, slot.data + slot.len}; }

// ---------------------------------------------------------------------------
// The decoder against the plain calls, item by item.

enum class Expect {
  kFast,     // the readers accept it and the fast path takes it
  kPlain,    // the readers accept it, the fast path leaves it to them
  kRefused,  // the readers refuse it
  kSame,     // odd input: whatever the readers do, the conversion does too
};

struct ItemCase {
  const char* name;
  PemItem item;
  std::string text;
  Expect expect;
};

// A certificate read as PEM_read_bio_X509 reads it, but decoded into an X509
// of a library context that holds only the null provider, then encoded: the
// other library context, for comparison with the default one.
inline bool nullContextDer(const std::string& text, std::vector<uint8_t>* der) {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    EXPECT_NE(OSSL_PROVIDER_load(c, "null"), nullptr);
    return c;  // lives as long as the test
  }();
  der->clear();
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  unsigned char* data = nullptr;
  long len = 0;
  auto refuse = [](char*, int, int, void*) { return -1; };
  if (!PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio.get(), refuse, nullptr)) {
    ERR_clear_error();
    return false;
  }
  X509* raw = X509_new_ex(context, nullptr);
  const unsigned char* cursor = data;
  const bool decoded = d2i_X509(&raw, &cursor, len) != nullptr;
  OPENSSL_free(data);
  X509Ptr cert(raw);
  const int derLen = decoded ? i2d_X509(cert.get(), nullptr) : 0;
  if (derLen > 0) {
    der->resize(static_cast<size_t>(derLen));
    unsigned char* out = der->data();
    i2d_X509(cert.get(), &out);
  }
  ERR_clear_error();
  return derLen > 0;
}

// The decoder's result for c: bytes, decision and reason those of the plain
// calls; the way it took as c expects. A certificate is converted twice, a
// miss then a hit, by a decoder of its own; and the two library contexts,
// compared directly, agree on it, even where the decoder does not rely on it.
inline void expectSameAsPlain(const ItemCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<uint8_t> plain;
  const bool plainOk = pemToDerPlain(c.item, bytesOf(c.text), c.text.size(), &plain);
  if (c.item == PemItem::kCertificate) {
    std::vector<uint8_t> null;
    EXPECT_EQ(nullContextDer(c.text, &null), plainOk) << "the library contexts decide otherwise";
    EXPECT_EQ(null, plain) << "the library contexts give other bytes";
  }
  PemDecoder decoder;
  const int rounds = c.item == PemItem::kCertificate ? 2 : 1;
  for (int round = 0; round < rounds; ++round) {
    auto slot = std::make_unique<DerSlot>();
    std::string reason;
    bool fast = false;
    const bool ok = c.item == PemItem::kCertificate
                        ? decoder.certificateToDer(bytesOf(c.text), c.text.size(), slot.get(), &reason, &fast)
                        : decoder.privateKeyToDer(c.item, bytesOf(c.text), c.text.size(), slot.get(), &reason, &fast);
    if (plainOk && plain.size() <= DER_SLOT_SIZE) {
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(slotBytes(*slot), plain);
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
}


// The fixtures' certificates.
inline const char* const kCertNames[] = {"rsa-device.crt", "rsa-inter.crt", "rsa-root.crt",
                                  "ec-device.crt",  "ec-inter.crt",  "ec-root.crt"};

// Certificates of other key kinds; the key info of the last carries explicit
// curve parameters.
inline const char* const kOtherCertNames[] = {"carecord/cert-ed25519.crt", "carecord/cert-ed448.crt",
                                       "carecord/cert-rsa-pss.crt", "carecord/cert-dsa.crt",
                                       "carecord/cert-brainpool.crt", "carecord/cert-ec-explicit.crt"};

// The PEM items of a data file, as the reader hands them over: each text
// from the line after its start tag, the lines without their indentation.
inline std::vector<std::pair<PemItem, std::string>> documentItems(const std::string& xml) {
  std::vector<std::pair<PemItem, std::string>> items;
  std::istringstream lines(xml);
  std::string line, text;
  bool inBlock = false;
  while (std::getline(lines, line)) {
    line.erase(0, line.find_first_not_of(" \t"));
    if (line.rfind("-----BEGIN ", 0) == 0) inBlock = true, text = "\n";
    if (inBlock) text += line + "\n";
    if (inBlock && line.rfind("-----END ", 0) == 0) {
      inBlock = false;
      const PemItem item = line.find("CERTIFICATE") != std::string::npos ? PemItem::kCertificate
                           : line.find("RSA") != std::string::npos     ? PemItem::kRsaKey
                                                                       : PemItem::kEcKey;
      items.emplace_back(item, text);
    }
  }
  return items;
}

// The fields of a certificate's DER, to change.
inline Der& tbsOf(Der& cert) { return cert.elements[0]; }
inline Der& keyInfoOf(Der& cert) {
  Der& tbs = tbsOf(cert);
  return tbs.elements[tbs.elements[0].tag == 0xa0 ? 6 : 5];
}

}  // namespace qx::test

#endif  // QX_CARECORD_CONVERT_TEST_SUPPORT_H_
