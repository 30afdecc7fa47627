// Whether a CA image's keys match their certificates and its chains link up,
// from the DER fields where that is provably the library's answer.
#include "carecord/key_match.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>

#include "support/der.h"
#include "support/tbs_fields.h"
#include "support/ossl_ptr.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

using NamePtr = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, OsslFree<ASN1_OBJECT_free>>;

// Identifier bytes of the DER elements read here.
constexpr uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30,
                  kContext0 = 0xA0, kContext1 = 0xA1;

// The contents of the OBJECT IDENTIFIERs rsaEncryption (1.2.840.113549.1.1.1)
// and id-ecPublicKey (1.2.840.10045.2.1).
constexpr uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};

/// DER read from the front, one element at a time, with the library's header
/// reader; anything but one-byte tags and definite lengths stops the reading,
/// and the library decides.
using Der = DerReader;

template <size_t N>
bool isOid(const Der& contents, const uint8_t (&oid)[N]) {
  return contents == Der(oid, N);
}

Der derOf(const DerSlot& slot) { return Der(slot.data, slot.len <= DER_SLOT_SIZE ? slot.len : 0); }

/// The contents of a BIT STRING of whole bytes, or false.
bool wholeBytes(const Der& bits, Der* bytes) {
  if (!bits.startsWith(0x00)) return false;
  *bytes = Der(bits.data() + 1, bits.size() - 1);
  return true;
}

/// An INTEGER's contents as the library's BIGNUM reading takes them: an
/// unsigned big-endian magnitude, in which leading zero bytes weigh nothing.
Der magnitude(Der integer) {
  while (integer.startsWith(0x00)) {
    integer.skip(1);
  }
  return integer;
}

/// The fields of a certificate that the checks read.
struct CertFields {
  Der issuer;     // the whole Name element
  Der subject;    // the whole Name element
  Der keyOid;     // contents of the SubjectPublicKeyInfo's algorithm OID
  Der keyParams;  // what follows that OID in the AlgorithmIdentifier
  Der publicKey;  // the subjectPublicKey BIT STRING's contents
};

bool readCertificate(Der der, CertFields* f) {
  TbsFields fields;
  if (!readTbsFields(der.data(), der.size(), &fields) || fields.certificate.element.size() != der.size() ||
      !fields.certificate.is(kSequence) || !fields.tbs.is(kSequence) ||
      (fields.hasVersion && !fields.version.is(kContext0)) || !fields.serialNumber.is(kInteger))
    return false;
  for (const DerField* field : {&fields.signature, &fields.issuer, &fields.validity, &fields.subject, &fields.keyInfo})
    if (!field->is(kSequence)) return false;
  f->issuer = fields.issuer.element;
  f->subject = fields.subject.element;
  Der spki = fields.keyInfo.contents, algorithm;
  if (!spki.readDer(kSequence, &algorithm) || !algorithm.readDer(kOid, &f->keyOid)) return false;
  f->keyParams = algorithm;
  return spki.readDer(kBitString, &f->publicKey) && spki.empty();
}

/// What the DER fields say about a key and a certificate. kByPoints: an EC
/// key whose points must be compared as points.
enum class KeyCertMatch : uint8_t { kMatch, kMismatch, kByPoints, kUndecided };

KeyCertMatch rsaVerdict(Der key, const CertFields& cert) {
  Der sequence, n, e, publicKey, rsaPublicKey, certN, certE;
  if (!key.readDer(kSequence, &sequence) || !key.empty() || !sequence.readDer(kInteger) ||
      !sequence.readDer(kInteger, &n) || !sequence.readDer(kInteger, &e))
    return KeyCertMatch::kUndecided;
  // An rsaEncryption key: a BIT STRING of whole bytes holding one
  // RSAPublicKey and nothing else.
  if (!isOid(cert.keyOid, kRsaEncryption) || !wholeBytes(cert.publicKey, &publicKey) ||
      !publicKey.readDer(kSequence, &rsaPublicKey) || !publicKey.empty() || !rsaPublicKey.readDer(kInteger, &certN) ||
      !rsaPublicKey.readDer(kInteger, &certE) || !rsaPublicKey.empty())
    return KeyCertMatch::kUndecided;
  const bool same = magnitude(n) == magnitude(certN) && magnitude(e) == magnitude(certE);
  return same ? KeyCertMatch::kMatch : KeyCertMatch::kMismatch;
}

/// The fields of an ECPrivateKey on a named curve that the check reads.
struct EcKeyFields {
  Der scalar;  // the private key OCTET STRING's contents
  Der curve;   // the named curve's OID contents
  Der point;   // the encoded public point; empty when the key leaves it out
};

bool readEcKey(Der der, EcKeyFields* f) {
  Der key, parameters, publicKey, bits;
  if (!der.readDer(kSequence, &key) || !der.empty() || !key.readDer(kInteger) || !key.readDer(kOctetString, &f->scalar))
    return false;
  // Explicit parameters, or none, leave the curve to the library.
  if (!key.readDer(kContext0, &parameters) || !parameters.readDer(kOid, &f->curve) || !parameters.empty()) return false;
  f->point = Der();
  if (key.startsWith(kContext1) &&
      (!key.readDer(kContext1, &publicKey) || !publicKey.readDer(kBitString, &bits) || !publicKey.empty() ||
       !wholeBytes(bits, &f->point) || f->point.empty()))
    return false;
  return key.empty();
}

/// A certificate's EC key on a named curve: the curve's OID contents and the
/// encoded point, or false.
bool readEcCertKey(const CertFields& cert, Der* curve, Der* point) {
  Der params = cert.keyParams;
  return isOid(cert.keyOid, kEcPublicKey) && params.readDer(kOid, curve) && params.empty() &&
         wholeBytes(cert.publicKey, point) && !point->empty();
}

KeyCertMatch ecVerdict(const Der& keyDer, const CertFields& cert, EcKeyFields* keyFields, Der* certPoint) {
  EcKeyFields& key = *keyFields;
  Der certCurve;
  if (!readEcKey(keyDer, &key) || !readEcCertKey(cert, &certCurve, certPoint)) return KeyCertMatch::kUndecided;
  // Two named curves are one group exactly when they are one OID.
  if (!(key.curve == certCurve)) return KeyCertMatch::kMismatch;
  // Two uncompressed points of one curve are one point exactly when their
  // bytes are equal. The key's point is valid (the library read the key), so
  // a certificate point of the same bytes is too.
  if (key.point.startsWith(0x04) && certPoint->startsWith(0x04))
    return key.point == *certPoint ? KeyCertMatch::kMatch : KeyCertMatch::kMismatch;
  return KeyCertMatch::kByPoints;
}

NamePtr decodeName(const Der& name) {
  const unsigned char* p = name.data();
  NamePtr decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size())));
  return decoded && p == name.data() + name.size() ? std::move(decoded) : nullptr;
}

}  // namespace

/// What the checker keeps for the cases that need the library: its own
/// library context, and the groups of the curves met so far.
struct ChainChecker::Library {
  struct Curve {
    std::vector<uint8_t> oid;  // the OID's contents
    EcGroupPtr group;
  };
  LibCtxPtr context{OSSL_LIB_CTX_new()};
  std::vector<Curve> curves;

  /// The group of a named curve by its OID contents; null for a curve the
  /// library does not know.
  const EC_GROUP* group(const Der& oid);
  KeyCertMatch pointVerdict(const EcKeyFields& key, const Der& certPoint);
  bool keyMatches(SectionKey kind, const DerSlot& key, const DerSlot& cert);
  bool issuedBy(const DerSlot& subject, const DerSlot& issuer);
};

namespace {

/// A negative verdict of the library's, with its error queue emptied; mark
/// is the count of its failed allocations before the check began. One that
/// came from a failed allocation says nothing of the keybox: that is thrown
/// as the C++ allocator's failure is, for the keybox's refusal.
bool verdictOf(bool positive, uint64_t mark) {
  if (takeOpensslOutOfMemory(mark) && !positive) throw std::bad_alloc();
  return positive;
}

}  // namespace

const EC_GROUP* ChainChecker::Library::group(const Der& oid) {
  for (const Curve& curve : curves)
    if (Der(curve.oid.data(), curve.oid.size()) == oid) return curve.group.get();
  if (oid.size() >= 0x80) return nullptr;  // no curve has so long a name
  std::vector<uint8_t> element = {kOid, static_cast<uint8_t>(oid.size())};
  element.insert(element.end(), oid.data(), oid.data() + oid.size());
  const unsigned char* p = element.data();
  ObjectPtr object(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(element.size())));
  const int nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
  EcGroupPtr made(nid != NID_undef ? EC_GROUP_new_by_curve_name_ex(context.get(), nullptr, nid) : nullptr);
  ERR_clear_error();
  if (!made) return nullptr;
  curves.push_back(Curve{std::vector<uint8_t>(oid.data(), oid.data() + oid.size()), std::move(made)});
  return curves.back().group.get();
}

// A key without its point, or a point in another form: the points
// themselves are compared (EC_POINT_cmp, as the library's key comparison
// does), the key's worked out from its private scalar when it is left out,
// as the library's reading of such a key does (EC_POINT_mul by the
// generator).
KeyCertMatch ChainChecker::Library::pointVerdict(const EcKeyFields& key, const Der& certPoint) {
  const uint64_t mark = opensslAllocationFailures();
  const EC_GROUP* curve = group(key.curve);
  if (curve == nullptr) return KeyCertMatch::kUndecided;
  BnCtxPtr bn(BN_CTX_new_ex(context.get()));
  EcPointPtr ours(EC_POINT_new(curve)), theirs(EC_POINT_new(curve));
  if (!bn || !ours || !theirs) return KeyCertMatch::kUndecided;
  bool ok;
  if (key.point.empty()) {
    BnPtr scalar(BN_bin2bn(key.scalar.data(), static_cast<int>(key.scalar.size()), nullptr));
    ok = scalar && EC_POINT_mul(curve, ours.get(), scalar.get(), nullptr, nullptr, bn.get()) == 1;
  } else {
    ok = EC_POINT_oct2point(curve, ours.get(), key.point.data(), key.point.size(), bn.get()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return KeyCertMatch::kUndecided;
  }
  // A point that does not decode on the curve is no public key: the library
  // would find none in the certificate.
  const bool match = EC_POINT_oct2point(curve, theirs.get(), certPoint.data(), certPoint.size(), bn.get()) == 1 &&
                     EC_POINT_cmp(curve, ours.get(), theirs.get(), bn.get()) == 0;
  return verdictOf(match, mark) ? KeyCertMatch::kMatch : KeyCertMatch::kMismatch;
}

namespace {

/// A certificate decoded in context; null when it does not decode whole.
X509Ptr decodeCertificate(OSSL_LIB_CTX* context, const DerSlot& slot) {
  const Der der = derOf(slot);
  X509* cert = context != nullptr ? X509_new_ex(context, nullptr) : nullptr;
  if (cert == nullptr) return nullptr;
  const unsigned char* p = der.data();
  // On failure d2i_X509 frees the object it was given.
  X509Ptr decoded(d2i_X509(&cert, &p, static_cast<long>(der.size())));
  return decoded && p == der.data() + der.size() ? std::move(decoded) : nullptr;
}

/// The section's key in its type-specific DER decoded in context, every byte
/// of it belonging to the key.
PkeyPtr decodePrivateKey(OSSL_LIB_CTX* context, SectionKey kind, const DerSlot& slot) {
  const Der der = derOf(slot);
  EVP_PKEY* key = nullptr;
  DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", kind == SectionKey::kRsa ? "RSA" : "EC",
                                                   OSSL_KEYMGMT_SELECT_KEYPAIR, context, nullptr));
  if (!decoder) return nullptr;
  const unsigned char* p = der.data();
  size_t left = der.size();
  const int decoded = OSSL_DECODER_from_data(decoder.get(), &p, &left);
  PkeyPtr owned(key);
  return decoded == 1 && left == 0 ? std::move(owned) : nullptr;
}

}  // namespace

bool ChainChecker::Library::keyMatches(SectionKey kind, const DerSlot& key, const DerSlot& cert) {
  const uint64_t mark = opensslAllocationFailures();
  PkeyPtr privateKey = decodePrivateKey(context.get(), kind, key);
  X509Ptr certificate = decodeCertificate(context.get(), cert);
  EVP_PKEY* publicKey = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
  return verdictOf(privateKey && publicKey != nullptr && EVP_PKEY_eq(privateKey.get(), publicKey) == 1, mark);
}

bool ChainChecker::Library::issuedBy(const DerSlot& subject, const DerSlot& issuer) {
  const uint64_t mark = opensslAllocationFailures();
  X509Ptr lower = decodeCertificate(context.get(), subject), upper = decodeCertificate(context.get(), issuer);
  return verdictOf(
      lower && upper && X509_NAME_cmp(X509_get_issuer_name(lower.get()), X509_get_subject_name(upper.get())) == 0,
      mark);
}

ChainChecker::ChainChecker(Mode mode) : mode_(mode) {}
ChainChecker::~ChainChecker() = default;

ChainChecker::Library& ChainChecker::library() {
  if (!library_) {
    auto made = std::make_unique<Library>();
    // A context fails to be made only for want of memory; without it every
    // check would fail, and so would call a match a mismatch.
    if (!made->context) throw std::bad_alloc();
    library_ = std::move(made);
  }
  return *library_;
}

void ChainChecker::checkSection(SectionKey kind, const char* alg, const CaKeySection& section,
                                std::vector<std::string>* problems) {
  const uint32_t count = section.cert_count <= kCaCertSlots ? section.cert_count : kCaCertSlots;
  if (section.key_der.len > 0 && count > 0 && !keyMatches(kind, section.key_der, section.cert_der[0]))
    problems->push_back(std::string(alg) + " key does not match certificate 0");
  for (uint32_t i = 0; i + 1 < count; ++i) {
    if (!issuedBy(section.cert_der[i], section.cert_der[i + 1]))
      problems->push_back(std::string(alg) + " certificate " + std::to_string(i) + " is not issued by certificate " +
                          std::to_string(i + 1));
  }
}

void ChainChecker::checkImage(const CaImage& image, std::vector<std::string>* problems) {
  checkSection(SectionKey::kRsa, "rsa", image.rsa, problems);
  checkSection(SectionKey::kEc, "ecdsa", image.ec, problems);
}

bool ChainChecker::keyMatches(SectionKey kind, const DerSlot& key, const DerSlot& cert) {
  CertFields fields;
  if (mode_ == Mode::kDerFirst && readCertificate(derOf(cert), &fields)) {
    EcKeyFields ecKey;
    Der certPoint;
    KeyCertMatch verdict = kind == SectionKey::kRsa ? rsaVerdict(derOf(key), fields)
                                               : ecVerdict(derOf(key), fields, &ecKey, &certPoint);
    // Only an EC key or point in another form than the usual one needs the
    // library's arithmetic, and so its context.
    if (verdict == KeyCertMatch::kByPoints) verdict = library().pointVerdict(ecKey, certPoint);
    if (verdict != KeyCertMatch::kUndecided) return verdict == KeyCertMatch::kMatch;
  }
  ++libraryDecodes_;
  return library().keyMatches(kind, key, cert);
}

bool ChainChecker::issuedBy(const DerSlot& subject, const DerSlot& issuer) {
  CertFields lower, upper;
  if (mode_ == Mode::kDerFirst && readCertificate(derOf(subject), &lower) && readCertificate(derOf(issuer), &upper)) {
    if (lower.issuer == upper.subject) return true;
    // Names that differ in bytes may still be one name to the library
    // (case, spaces, string types), which compares canonical forms.
    ++libraryDecodes_;
    const uint64_t mark = opensslAllocationFailures();
    NamePtr a = decodeName(lower.issuer), b = decodeName(upper.subject);
    return verdictOf(a && b && X509_NAME_cmp(a.get(), b.get()) == 0, mark);
  }
  ++libraryDecodes_;
  return library().issuedBy(subject, issuer);
}

}  // namespace qx
