// PEM to DER for the CA image, and the last step of every keybox.
//
// The RSA_*, EC_KEY_* and PEM_read_bio_RSAPrivateKey family is deprecated in
// OpenSSL 3, but it defines the record's bytes and is the fast way to them;
// every such call lives in this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "carecord/convert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "support/endian.h"
#include "support/ossl_ptr.h"

namespace qx {

namespace {

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
// Wipes a secret before it goes back to the heap.
struct ClearFree {
  size_t len = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, len); }
};

using RsaPtr = std::unique_ptr<RSA, OsslFree<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, OsslFree<EC_KEY_free>>;

// Every PEM reader gets this callback, so that an encrypted item fails at once
// instead of asking for a pass phrase on the terminal. A negative result
// refuses; 0 would try an empty pass phrase.
int refusePassPhrase(char*, int, int, void*) { return -1; }

BioPtr memoryBio(const uint8_t* pem, size_t len) {
  if (pem == nullptr || len > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem, static_cast<int>(len)));
}

// ---------------------------------------------------------------------------
// The plain conversion: the library's PEM reader of the item's kind and the
// matching DER encoder. It defines the bytes of the record.

/// One decoded item, whichever its kind.
struct Decoded {
  RsaPtr rsa;
  EcKeyPtr ec;
  X509Ptr cert;
};

bool decodePlain(PemItem item, const uint8_t* pem, size_t len, Decoded* out) {
  // The key readers skip a block they cannot use only when the first error
  // queued is theirs: one left by an earlier call (a fast path that gave up)
  // would make them refuse a key that they read from a clean queue.
  ERR_clear_error();
  BioPtr bio = memoryBio(pem, len);
  if (!bio) return false;
  switch (item) {
    case PemItem::kRsaKey:
      out->rsa.reset(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->rsa != nullptr;
    case PemItem::kEcKey:
      out->ec.reset(PEM_read_bio_ECPrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->ec != nullptr;
    case PemItem::kCertificate:
      out->cert.reset(PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->cert != nullptr;
  }
  return false;
}

// With out null, returns the DER length only (the encoders' convention).
int encodePlain(PemItem item, const Decoded& decoded, unsigned char** out) {
  switch (item) {
    case PemItem::kRsaKey: return i2d_RSAPrivateKey(decoded.rsa.get(), out);
    case PemItem::kEcKey: return i2d_ECPrivateKey(decoded.ec.get(), out);
    case PemItem::kCertificate: return i2d_X509(decoded.cert.get(), out);
  }
  return -1;
}

std::string derTooLong(int len) {
  return "DER is " + std::to_string(len) + " bytes; at most " + std::to_string(DER_SLOT_SIZE) + " fit";
}

// The plain conversion straight into slot. On failure *why names the fault.
bool plainIntoSlot(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* why) {
  Decoded decoded;
  int derLen = decodePlain(item, pem, len, &decoded) ? encodePlain(item, decoded, nullptr) : -1;
  if (derLen <= 0) {
    *why = "does not decode";
    return false;
  }
  if (derLen > static_cast<int>(DER_SLOT_SIZE)) {
    *why = derTooLong(derLen);
    return false;
  }
  unsigned char* cursor = slot->data;
  if (encodePlain(item, decoded, &cursor) != derLen) {
    *why = "does not decode";
    return false;
  }
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

// ---------------------------------------------------------------------------
// The fast conversion of private keys. The plain readers go through the
// decoder framework, which costs about twenty times a direct d2i of the same
// block. The fast path takes a key only in the shape where the plain reader
// provably ends with the same bytes, and leaves every other shape to it:
//  - the text's first PEM block (after one matching "EC PARAMETERS" block for
//    EC) is the traditional block, with no header (so not encrypted); the
//    plain reader takes the first block that holds a key, and PEM_read_bio is
//    the block reader both use. PEM_bytes_read_bio would skip blocks of other
//    names and so could pick a later key than the plain reader.
//  - the same d2i that the plain reader's decoder runs accepts it, and
//    encoding it again gives back exactly the block's bytes, so nothing in the
//    block was lost, defaulted or padded on the way;
//  - nothing in it would come out differently after the plain reader's trip
//    through the provider's key parameters: an RSA key of two primes,
//    version 0, with positive parts; an EC key of version 1 on a named NIST
//    prime curve with its public key, uncompressed.

/// One PEM block as PEM_read_bio gives it; the data is wiped when freed.
struct PemBlock {
  std::unique_ptr<char, OpensslFree> name;
  std::unique_ptr<char, OpensslFree> header;
  std::unique_ptr<unsigned char, ClearFree> data;
  long len = 0;
};

bool readPemBlock(BIO* bio, PemBlock* block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return false;
  block->name.reset(name);
  block->header.reset(header);
  block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{static_cast<size_t>(len)});
  block->len = len;
  return name != nullptr && header != nullptr && data != nullptr && len > 0;
}

bool isBareBlock(const PemBlock& block, const char* name) {
  return std::strcmp(block.name.get(), name) == 0 && block.header.get()[0] == '\0';
}

// Encodes object into slot and keeps it only when that gives back exactly the
// block's bytes.
template <typename T>
bool reencodesExactly(const T* object, int (*encode)(const T*, unsigned char**), const PemBlock& block,
                      DerSlot* slot) {
  int derLen = encode(object, nullptr);
  if (derLen <= 0 || derLen > static_cast<int>(DER_SLOT_SIZE) || derLen != block.len) return false;
  unsigned char* cursor = slot->data;
  if (encode(object, &cursor) != derLen || std::memcmp(slot->data, block.data.get(), block.len) != 0) return false;
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

// Whether DER opens with a SEQUENCE whose first element is INTEGER version.
bool derVersionIs(const PemBlock& block, uint8_t version) {
  const unsigned char* der = block.data.get();
  if (block.len < 5 || der[0] != 0x30) return false;
  long head = der[1] < 0x80 ? 2 : der[1] == 0x81 ? 3 : der[1] == 0x82 ? 4 : 0;
  if (head == 0 || block.len < head + 3) return false;
  return der[head] == 0x02 && der[head + 1] == 0x01 && der[head + 2] == version;
}

bool positive(const BIGNUM* n) { return n != nullptr && !BN_is_negative(n) && !BN_is_zero(n); }

bool rsaKeyFast(const uint8_t* pem, size_t len, DerSlot* slot) {
  BioPtr bio = memoryBio(pem, len);
  PemBlock block;
  if (!bio || !readPemBlock(bio.get(), &block) || !isBareBlock(block, PEM_STRING_RSA)) return false;
  const unsigned char* cursor = block.data.get();
  RsaPtr rsa(d2i_RSAPrivateKey(nullptr, &cursor, block.len));
  if (!rsa || RSA_get_version(rsa.get()) != RSA_ASN1_VERSION_DEFAULT ||
      RSA_get_multi_prime_extra_count(rsa.get()) != 0)
    return false;
  const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
  RSA_get0_key(rsa.get(), &n, &e, &d);
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
  for (const BIGNUM* part : {n, e, d, p, q, dmp1, dmq1, iqmp})
    if (!positive(part)) return false;
  return reencodesExactly<RSA>(rsa.get(), i2d_RSAPrivateKey, block, slot);
}

bool fastCurve(int nid) {
  return nid == NID_secp224r1 || nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || nid == NID_secp521r1;
}

// An "EC PARAMETERS" block before the key counts only when it names exactly
// the key's own curve.
bool namesCurveOf(const PemBlock& params, const EC_GROUP* group) {
  std::array<unsigned char, 32> own;
  int ownLen = i2d_ECPKParameters(group, nullptr);
  if (ownLen <= 0 || ownLen > static_cast<int>(own.size()) || ownLen != params.len) return false;
  unsigned char* cursor = own.data();
  return i2d_ECPKParameters(group, &cursor) == ownLen && std::memcmp(own.data(), params.data.get(), ownLen) == 0;
}

bool ecKeyFast(const uint8_t* pem, size_t len, DerSlot* slot) {
  BioPtr bio = memoryBio(pem, len);
  PemBlock params, block;
  if (!bio || !readPemBlock(bio.get(), &block)) return false;
  bool hasParams = isBareBlock(block, PEM_STRING_ECPARAMETERS);
  if (hasParams) {
    params = std::move(block);
    if (!readPemBlock(bio.get(), &block)) return false;
  }
  if (!isBareBlock(block, PEM_STRING_ECPRIVATEKEY) || !derVersionIs(block, 1)) return false;
  const unsigned char* cursor = block.data.get();
  EcKeyPtr ec(d2i_ECPrivateKey(nullptr, &cursor, block.len));
  if (!ec) return false;
  const EC_GROUP* group = EC_KEY_get0_group(ec.get());
  if (group == nullptr || EC_GROUP_get_asn1_flag(group) != OPENSSL_EC_NAMED_CURVE ||
      !fastCurve(EC_GROUP_get_curve_name(group)) || EC_KEY_get0_public_key(ec.get()) == nullptr ||
      (EC_KEY_get_enc_flags(ec.get()) & (EC_PKEY_NO_PUBKEY | EC_PKEY_NO_PARAMETERS)) != 0 ||
      EC_KEY_get_conv_form(ec.get()) != POINT_CONVERSION_UNCOMPRESSED)
    return false;
  if (hasParams && !namesCurveOf(params, group)) return false;
  return reencodesExactly<EC_KEY>(ec.get(), i2d_ECPrivateKey, block, slot);
}

// ---------------------------------------------------------------------------
// Converted certificates by their exact PEM text. A data file repeats its
// intermediate and root certificates in every keybox, and d2i_X509 is the
// slowest step of a conversion. A hit copies the DER that the plain calls gave
// for the same text, so it cannot differ from a miss. Only certificates are
// kept: they are public, keys are not.

struct CachedCert {
  std::string pem;
  size_t hash = 0;
  uint64_t lastUse = 0;  // 0: empty
  uint32_t derLen = 0;
  uint8_t der[DER_SLOT_SIZE];
};

constexpr size_t kCertCacheEntries = 32;

struct CertCache {
  std::array<CachedCert, kCertCacheEntries> entries;
  uint64_t clock = 0;
  CertCacheStats stats;
};

// One per thread, so that worker threads never share it (until each
// PemDecoder keeps its own).
thread_local CertCache certCache;

CachedCert* findCert(std::string_view pem, size_t hash) {
  for (CachedCert& entry : certCache.entries)
    if (entry.lastUse != 0 && entry.hash == hash && entry.pem == pem) return &entry;
  return nullptr;
}

void rememberCert(std::string_view pem, size_t hash, const DerSlot& slot) {
  CachedCert* victim = &certCache.entries[0];
  for (CachedCert& entry : certCache.entries)
    if (entry.lastUse < victim->lastUse) victim = &entry;
  if (victim->lastUse == 0) ++certCache.stats.entries;
  victim->pem.assign(pem);
  victim->hash = hash;
  victim->lastUse = ++certCache.clock;
  victim->derLen = slot.len;
  std::memcpy(victim->der, slot.data, slot.len);
}

bool certIntoSlot(const uint8_t* pem, size_t len, DerSlot* slot, std::string* why) {
  std::string_view text(reinterpret_cast<const char*>(pem), len);
  size_t hash = std::hash<std::string_view>{}(text);
  if (CachedCert* hit = findCert(text, hash)) {
    ++certCache.stats.hits;
    hit->lastUse = ++certCache.clock;
    std::memcpy(slot->data, hit->der, hit->derLen);
    slot->len = hit->derLen;
    return true;
  }
  ++certCache.stats.misses;
  bool ok = plainIntoSlot(PemItem::kCertificate, pem, len, slot, why);
  ERR_clear_error();
  if (ok) rememberCert(text, hash, *slot);
  return ok;
}

}  // namespace

bool pemToDerPlain(PemItem item, const uint8_t* pem, size_t len, std::vector<uint8_t>* der) {
  der->clear();
  Decoded decoded;
  bool ok = decodePlain(item, pem, len, &decoded);
  int derLen = ok ? encodePlain(item, decoded, nullptr) : -1;
  ok = derLen > 0;
  if (ok) {
    der->resize(static_cast<size_t>(derLen));
    unsigned char* cursor = der->data();
    ok = encodePlain(item, decoded, &cursor) == derLen;
    if (!ok) der->clear();
  }
  ERR_clear_error();
  return ok;
}

bool pemKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                 bool* fastPath) {
  slot->len = 0;
  bool fast = item == PemItem::kRsaKey ? rsaKeyFast(pem, len, slot) : item == PemItem::kEcKey && ecKeyFast(pem, len, slot);
  bool ok = fast || plainIntoSlot(item, pem, len, slot, reason);
  ERR_clear_error();
  if (fastPath != nullptr) *fastPath = fast;
  return ok;
}

bool parseX509(uint8_t* pem, uint32_t len, DerSlot* slot, std::string* reason) {
  slot->len = 0;
  bool ok;
  if (len > kPemTextSize) {
    *reason = "text is over " + std::to_string(kPemTextSize) + " bytes";
    ok = false;
  } else {
    ok = certIntoSlot(pem, len, slot, reason);
  }
  std::memset(pem, 0, kPemTextSize);
  return ok;
}

void clearCertCache() {
  for (CachedCert& entry : certCache.entries) {
    entry.pem.clear();
    entry.lastUse = 0;
    entry.derLen = 0;
  }
  certCache.clock = 0;
  certCache.stats = CertCacheStats{};
}

CertCacheStats certCacheStats() { return certCache.stats; }

PemDecoder::PemDecoder() = default;
PemDecoder::~PemDecoder() = default;

bool PemDecoder::certificateToDer(const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason) {
  slot->len = 0;
  if (len > kPemTextSize) {
    *reason = "text is over " + std::to_string(kPemTextSize) + " bytes";
    return false;
  }
  return certIntoSlot(pem, len, slot, reason);
}

bool PemDecoder::privateKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                                 bool* fastPath) {
  return pemKeyToDer(item, pem, len, slot, reason, fastPath);
}

CertCacheStats PemDecoder::certCacheStats() const { return certCache.stats; }

}  // namespace qx
