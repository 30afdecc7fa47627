/*
 * Checks the certificate walk of readTbsFields against libcrypto's own decoder. The test signs
 * fresh P-256 certificates, builds altered variants from the bytes of one of them, and hands every
 * input to both readers. A table holds the expected verdict of each reader separately, because
 * they differ on indefinite lengths. Where both accept, the located elements must equal, byte for
 * byte, what the library encodes for the same fields of its decoded certificate; for the version
 * only its presence is compared.
 */
#include "support/tbs_fields.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

/// What the library's encoder i2d writes for value.
template <typename I2d, typename T>
Bytes der(I2d i2d, T* value) {
  // With no buffer the encoder only measures; a result of zero or less means failure and becomes
  // an empty vector.
  const int len = i2d(value, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  // The encoder moves the pointer it is given past what it wrote, so it gets a separate variable.
  unsigned char* p = out.data();
  i2d(value, &p);
  return out;
}

Bytes certDer(X509* cert) { return der(i2d_X509, cert); }

/// The length of the DER header at the front of der (a length of at most
/// two bytes).
size_t headerLen(const Bytes& der) { return der[1] < 0x80 ? 2 : 2 + (der[1] & 0x7F); }

Bytes bytesOf(const DerReader& r) { return Bytes(r.data(), r.data() + r.size()); }

/// A DER SEQUENCE around contents.
Bytes sequence(const Bytes& contents) {
  Bytes out = {0x30};
  // Below 128 the length byte is the length itself; its top bit marks the long form.
  if (contents.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(contents.size()));
  } else {
    // 0x82 announces two length bytes, high byte first: 300 bytes of contents start with 30 82 01
    // 2C. Contents must therefore stay below 65536 bytes.
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(contents.size() >> 8));
    out.push_back(static_cast<uint8_t>(contents.size()));
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

/// A self-signed P-256 certificate of the version (0: version 1, whose
/// version the encoder leaves out), with a basic constraints extension or not.
X509Ptr makeCert(EVP_PKEY* key, long version, bool extension) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), version) != 1) return nullptr;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("walk"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  if (extension) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    if (ext == nullptr) return nullptr;
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, so zero or less is failure.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Where the walk finds each field, against the library's reading of the same
// certificate: wherever both read it, every field the walk finds is the
// library's own encoding of that field.
TEST(TbsFields, FindsTheFieldsTheLibraryReads) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  X509Ptr v1 = makeCert(key.get(), X509_VERSION_1, false), v3 = makeCert(key.get(), X509_VERSION_3, true),
          v3bare = makeCert(key.get(), X509_VERSION_3, false);
  ASSERT_TRUE(v1 && v3 && v3bare);
  const Bytes full = certDer(v3.get());
  const Bytes tbs = der(i2d_re_X509_tbs, v3.get());
  const Bytes keyInfo = der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(v3.get()));
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, v3.get());
  // The tail is what follows the TBSCertificate in a Certificate: the signature algorithm, then
  // the signature bits. The hand-built variants reuse it.
  Bytes tail = der(i2d_X509_ALGOR, algorithm);
  const Bytes bits = der(i2d_ASN1_BIT_STRING, signature);
  tail.insert(tail.end(), bits.begin(), bits.end());

  // The TBSCertificate cut off in front of its key, lengths made good.
  const auto keyAt = std::search(tbs.begin(), tbs.end(), keyInfo.begin(), keyInfo.end());
  ASSERT_NE(keyAt, tbs.end());
  // The old header is dropped and sequence() writes a new one, here and for the outer Certificate,
  // so the lengths agree and only the absent key info can make the readers refuse.
  Bytes noKey = sequence(Bytes(tbs.begin() + static_cast<long>(headerLen(tbs)), keyAt));
  noKey.insert(noKey.end(), tail.begin(), tail.end());
  noKey = sequence(noKey);
  // BER's indefinite length for the Certificate.
  Bytes indefinite = {0x30, 0x80};
  indefinite.insert(indefinite.end(), tbs.begin(), tbs.end());
  indefinite.insert(indefinite.end(), tail.begin(), tail.end());
  // Two zero bytes are the end marker that closes an indefinite length.
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  // The version's [0] made primitive.
  Bytes primitiveVersion = full;
  // The version is the first element of the TBSCertificate, itself the first of the Certificate,
  // so only two headers precede it. With headers of 4 and 3 bytes it lies at offset 7.
  const size_t versionAt = headerLen(full) + headerLen(tbs);
  ASSERT_EQ(primitiveVersion[versionAt], 0xA0);
  // 0xA0 is context class 0x80, constructed bit 0x20 and tag 0. Clearing 0x20 leaves a tag the
  // walk still takes for the version and then refuses as primitive.
  primitiveVersion[versionAt] = 0x80;

  struct Case {
    const char* what;
    Bytes der;
    bool walks;
    bool decodes;
  } cases[] = {
      {"version 1: no version field", certDer(v1.get()), true, true},
      {"version 3 with an extension", full, true, true},
      {"version 3 without extensions", certDer(v3bare.get()), true, true},
      {"one byte short", Bytes(full.begin(), full.end() - 1), false, false},
      {"cut in the key info", Bytes(full.begin(), full.begin() + static_cast<long>(headerLen(full)) + (keyAt - tbs.begin()) + 2), false, false},
      {"no key info", noKey, false, false},
      {"indefinite length", indefinite, false, true},
      {"primitive version tag", primitiveVersion, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TbsFields fields;
    const bool walks = readTbsFields(c.der.data(), c.der.size(), &fields);
    // d2i_X509 advances this pointer as it reads.
    const unsigned char* p = c.der.data();
    X509Ptr decoded(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
    EXPECT_EQ(walks, c.walks);
    EXPECT_EQ(decoded != nullptr, c.decodes);
    // After a refusal by either side there is no pair of readings to compare, and the walk may
    // have filled only some fields.
    if (!walks || !decoded) continue;
    X509* x = decoded.get();
    EXPECT_EQ(bytesOf(fields.certificate.element), c.der);
    EXPECT_EQ(bytesOf(fields.tbs.element), der(i2d_re_X509_tbs, x));
    // Version 1 is the default value, which DER omits, so a version field must be found exactly
    // for the other versions.
    EXPECT_EQ(fields.hasVersion, X509_get_version(x) != X509_VERSION_1);
    EXPECT_EQ(bytesOf(fields.serialNumber.element), der(i2d_ASN1_INTEGER, X509_get0_serialNumber(x)));
    EXPECT_EQ(bytesOf(fields.signature.element), der(i2d_X509_ALGOR, X509_get0_tbs_sigalg(x)));
    EXPECT_EQ(bytesOf(fields.issuer.element), der(i2d_X509_NAME, X509_get_issuer_name(x)));
    EXPECT_EQ(bytesOf(fields.subject.element), der(i2d_X509_NAME, X509_get_subject_name(x)));
    EXPECT_EQ(bytesOf(fields.keyInfo.element), der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x)));
    const Bytes notBefore = der(i2d_ASN1_TIME, X509_get0_notBefore(x));
    const Bytes notAfter = der(i2d_ASN1_TIME, X509_get0_notAfter(x));
    // The expected validity is rebuilt from its two times, encoded one after the other and wrapped
    // in a SEQUENCE. Two times of 15 bytes each give 30 contents bytes, hence the header 30 1E.
    Bytes validity = notBefore;
    validity.insert(validity.end(), notAfter.begin(), notAfter.end());
    EXPECT_EQ(bytesOf(fields.validity.element), sequence(validity));
  }
}

}  // namespace
}  // namespace qx
