// A device certificate's parts from its DER, the key match on them, and the
// signature check of a certificate decoded without its key.
#include "inspect/device_cert.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "support/der.h"
#include "support/tbs_fields.h"

namespace qx {

// ---------------------------------------------------------------------------
// DER, read with the library's header reader.

namespace {

/// One element: its whole bytes and its contents.
struct Element {
  const uint8_t* start = nullptr;
  size_t len = 0;  // header and contents
  const uint8_t* contents = nullptr;
  size_t contentLen = 0;
  int tag = 0;
  int tagClass = 0;
};

/// Reads the element at *at (before end) and moves past it; false when its
/// header is malformed, its length indefinite or past end.
bool readElement(const uint8_t** at, const uint8_t* end, Element* e) {
  DerHeader header;
  if (*at >= end || !readDerHeader(*at, static_cast<size_t>(end - *at), &header)) return false;
  e->tag = header.tag;
  e->tagClass = header.tagClass;
  e->start = *at;
  e->contents = *at + header.headerLen;
  e->contentLen = header.contentLen;
  *at = e->contents + header.contentLen;
  e->len = static_cast<size_t>(*at - e->start);
  return true;
}

bool readUniversal(const uint8_t** at, const uint8_t* end, int tag, Element* e) {
  return readElement(at, end, e) && e->tag == tag && e->tagClass == V_ASN1_UNIVERSAL;
}

/// Appends a DER header (tag byte, shortest length) for len bytes of contents.
void appendHeader(std::string* out, uint8_t tag, size_t len) {
  out->push_back(static_cast<char>(tag));
  if (len < 0x80) {
    out->push_back(static_cast<char>(len));
    return;
  }
  std::string digits;
  for (size_t n = len; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xff));
  out->push_back(static_cast<char>(0x80 | digits.size()));
  *out += digits;
}

std::string wrapped(uint8_t tag, const std::string& contents) {
  std::string out;
  appendHeader(&out, tag, contents.size());
  return out + contents;
}

std::string bytes(const Element& e) { return std::string(reinterpret_cast<const char*>(e.start), e.len); }

constexpr uint8_t kSequence = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
// AlgorithmIdentifier { rsaEncryption, NULL } and the OID id-ecPublicKey.
constexpr char kRsaAlgorithm[] = "\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01\x05\x00";
constexpr char kEcPublicKeyOid[] = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01";

/// The SubjectPublicKeyInfo of the RSAPrivateKey der: its modulus and
/// exponent INTEGERs, as they are, in an RSAPublicKey. Empty when der is not
/// of that shape.
std::string rsaKeyInfo(const uint8_t* der, size_t len) {
  const uint8_t* at = der;
  Element key, version, n, e;
  if (!readUniversal(&at, der + len, V_ASN1_SEQUENCE, &key) || at != der + len) return {};
  at = key.contents;
  const uint8_t* end = key.contents + key.contentLen;
  if (!readUniversal(&at, end, V_ASN1_INTEGER, &version) || !readUniversal(&at, end, V_ASN1_INTEGER, &n) ||
      !readUniversal(&at, end, V_ASN1_INTEGER, &e))
    return {};
  const std::string publicKey = wrapped(kSequence, bytes(n) + bytes(e));
  return wrapped(kSequence, std::string(kRsaAlgorithm, sizeof kRsaAlgorithm - 1) +
                                wrapped(V_ASN1_BIT_STRING, std::string(1, '\0') + publicKey));
}

/// The SubjectPublicKeyInfo of the ECPrivateKey der: its named curve and its
/// public key BIT STRING, as they are. Empty when der is not of that shape
/// (explicit parameters, no public key, a public key with unused bits).
std::string ecKeyInfo(const uint8_t* der, size_t len) {
  const uint8_t* at = der;
  Element key, version, secret, params, curve, publicKey, bits;
  if (!readUniversal(&at, der + len, V_ASN1_SEQUENCE, &key) || at != der + len) return {};
  at = key.contents;
  const uint8_t* end = key.contents + key.contentLen;
  if (!readUniversal(&at, end, V_ASN1_INTEGER, &version) || !readUniversal(&at, end, V_ASN1_OCTET_STRING, &secret) ||
      !readElement(&at, end, &params) || params.tagClass != V_ASN1_CONTEXT_SPECIFIC || params.tag != 0 ||
      !readElement(&at, end, &publicKey) || publicKey.tagClass != V_ASN1_CONTEXT_SPECIFIC || publicKey.tag != 1)
    return {};
  const uint8_t* inner = params.contents;
  if (!readUniversal(&inner, params.contents + params.contentLen, V_ASN1_OBJECT, &curve) ||
      inner != params.contents + params.contentLen)
    return {};
  inner = publicKey.contents;
  if (!readUniversal(&inner, publicKey.contents + publicKey.contentLen, V_ASN1_BIT_STRING, &bits) ||
      inner != publicKey.contents + publicKey.contentLen || bits.contentLen < 2 || bits.contents[0] != 0)
    return {};
  const std::string algorithm = wrapped(kSequence, std::string(kEcPublicKeyOid, sizeof kEcPublicKeyOid - 1) + bytes(curve));
  return wrapped(kSequence, algorithm + bytes(bits));
}

}  // namespace

bool findCertParts(const uint8_t* der, size_t len, CertParts* parts) {
  TbsFields fields;
  if (!readTbsFields(der, len, &fields)) return false;
  for (const DerField* sequence : {&fields.certificate, &fields.tbs})
    if (sequence->header.tag != V_ASN1_SEQUENCE || sequence->header.tagClass != V_ASN1_UNIVERSAL) return false;
  parts->tbs = fields.tbs.element.data();
  parts->tbsLen = fields.tbs.element.size();
  parts->keyInfo = fields.keyInfo.element.data();
  parts->keyInfoLen = fields.keyInfo.element.size();
  return true;
}

bool keyInfoIsKeys(const uint8_t* keyInfo, size_t keyInfoLen, const uint8_t* keyDer, size_t keyLen,
                   const char* type) {
  const std::string expected =
      std::string(type) == "RSA" ? rsaKeyInfo(keyDer, keyLen) : ecKeyInfo(keyDer, keyLen);
  return !expected.empty() && expected.size() == keyInfoLen &&
         expected.compare(0, std::string::npos, reinterpret_cast<const char*>(keyInfo), keyInfoLen) == 0;
}

// ---------------------------------------------------------------------------
// The signature check (the device certificates' context and its SHA-1
// provider are in sha1_provider.cpp).

int verifySignature(X509* subject, const uint8_t* tbs, size_t tbsLen, EVP_PKEY* issuerKey, OSSL_LIB_CTX* libctx) {
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, subject);
  if (X509_ALGOR_cmp(algorithm, X509_get0_tbs_sigalg(subject)) != 0) return 0;
  // As an ANY holding a SEQUENCE, the TBS is written out as it came in: the
  // bytes that the certificate's own TBS writes from its saved encoding.
  std::unique_ptr<ASN1_TYPE, OsslFree<ASN1_TYPE_free>> data(ASN1_TYPE_new());
  std::unique_ptr<ASN1_STRING, OsslFree<ASN1_STRING_free>> text(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
  if (!data || !text || tbsLen > static_cast<size_t>(INT32_MAX) ||
      ASN1_STRING_set(text.get(), tbs, static_cast<int>(tbsLen)) != 1)
    return -1;
  ASN1_TYPE_set(data.get(), V_ASN1_SEQUENCE, text.release());
  return ASN1_item_verify_ex(ASN1_ITEM_rptr(ASN1_ANY), algorithm, signature, data.get(),
                             X509_get0_distinguishing_id(subject), issuerKey, libctx, nullptr);
}

}  // namespace qx
