// PEM to DER for the CA image: the plain conversion that defines the record's
// bytes, and PemDecoder, which gives the same bytes faster (the key fast
// paths, certificates in a context without key decoders, and a cache).
//
// The RSA_*, EC_KEY_* and PEM_read_bio_RSAPrivateKey family is deprecated in
// OpenSSL 3, but it defines the record's bytes and is the fast way to them;
// every such call lives in this file and in key_fast_path.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "carecord/convert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "carecord/key_fast_path.h"
#include "carecord/pem_block.h"
#include "support/endian.h"
#include "support/ossl_ptr.h"
#include "support/out_of_memory.h"
#include "support/tbs_fields.h"

namespace qx {

namespace {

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

// The plain conversion straight into slot. On failure *why names the fault;
// mark is the count of the library's failed allocations before the item was
// begun, so that a failure for want of memory is told from bad text.
bool plainIntoSlot(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* why, uint64_t mark) {
  Decoded decoded;
  int derLen = decodePlain(item, pem, len, &decoded) ? encodePlain(item, decoded, nullptr) : -1;
  if (derLen <= 0) {
    // A text that fails only for want of memory is no bad text.
    *why = takeOpensslOutOfMemory(mark) ? kOutOfMemory : "does not decode";
    return false;
  }
  if (derLen > static_cast<int>(DER_SLOT_SIZE)) {
    *why = derTooLong(derLen);
    return false;
  }
  unsigned char* cursor = slot->data;
  if (encodePlain(item, decoded, &cursor) != derLen) {
    *why = takeOpensslOutOfMemory(mark) ? kOutOfMemory : "does not decode";
    return false;
  }
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

// ---------------------------------------------------------------------------
// Certificates in a library context that holds only the null provider.
//
// In OpenSSL 3.0 d2i_X509 also decodes the certificate's public key, through
// the provider decoders of the certificate's library context
// (x509_pubkey_ex_d2i_ex): nine tenths of what a certificate costs. That
// decoding is opportunistic: its errors are dropped, the certificate decodes
// whether the key does or not, and nothing that i2d_X509 writes comes from the
// key (the TBS goes out as it came in, the rest from the parsed fields). It
// can only refuse a certificate by decoding the key without reading the whole
// SubjectPublicKeyInfo (or when memory runs out), and the decoders read
// exactly one DER element, so that cannot happen when that element has a
// definite length. In the null context there is no decoder at all. So a
// certificate that decodes there, its key info of definite length, decodes in
// the default context too, to the same DER. The block is the one that
// PEM_read_bio_X509 (PEM_ASN1_read_bio over d2i_X509) takes: the same
// PEM_bytes_read_bio call picks it (or, for laid-out text, the block it would
// pick), with the same block names taken and skipped, the same pass phrase
// callback and the same text around it. Every other certificate, and every
// refusal, takes the plain way.

using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, OsslFree<OSSL_PROVIDER_unload>>;

// Whether the certificate's SubjectPublicKeyInfo has a definite length, and
// so has everything in front of it (so that this walk finds it as d2i did).
bool keyInfoIsDefinite(const unsigned char* der, long len) {
  TbsFields fields;
  return len > 0 && readTbsFields(der, static_cast<size_t>(len), &fields);
}

// The DER of the block PEM_bytes_read_bio(PEM_STRING_X509) takes: the first
// one named "CERTIFICATE" or "X509 CERTIFICATE" (check_pem skips the others),
// decrypted if its header says so. Laid out, with those names, it is the
// first block, and its empty header asks for no decryption.
bool readCertificateBlock(const uint8_t* pem, size_t len, PemBlock* block) {
  std::string_view text(reinterpret_cast<const char*>(pem), pem == nullptr ? 0 : len);
  if (readLaidOutBlock(&text, block) && (std::strcmp(block->name.get(), PEM_STRING_X509) == 0 ||
                                         std::strcmp(block->name.get(), PEM_STRING_X509_OLD) == 0))
    return true;
  BioPtr bio = memoryBio(pem, len);
  unsigned char* data = nullptr;
  long dataLen = 0;
  if (!bio || !PEM_bytes_read_bio(&data, &dataLen, nullptr, PEM_STRING_X509, bio.get(), refusePassPhrase, nullptr))
    return false;
  block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{static_cast<size_t>(dataLen)});
  block->len = dataLen;
  return true;
}

bool certWithoutKeyDecoder(OSSL_LIB_CTX* nullContext, const uint8_t* pem, size_t len, DerSlot* slot) {
  PemBlock block;
  if (!readCertificateBlock(pem, len, &block)) return false;
  const unsigned char* data = block.data.get();
  // Decoded in the null context, the public key finds no decoder; the DER and
  // the decision are still the default context's (see above).
  X509* decoded = X509_new_ex(nullContext, nullptr);
  const unsigned char* cursor = data;
  if (decoded == nullptr || d2i_X509(&decoded, &cursor, block.len) == nullptr) return false;  // d2i freed it
  X509Ptr cert(decoded);
  if (!keyInfoIsDefinite(data, cursor - data)) return false;
  const int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0 || derLen > static_cast<int>(DER_SLOT_SIZE)) return false;
  unsigned char* out = slot->data;
  if (i2d_X509(cert.get(), &out) != derLen) return false;
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

// ---------------------------------------------------------------------------
// Converted certificates by their exact PEM text. A data file repeats its
// intermediate and root certificates in every keybox. A hit copies the DER
// that the conversion gave for the same text, so it cannot differ from a
// miss. Only certificates are kept: they are public, keys are not.

struct CachedCert {
  std::string pem;
  size_t hash = 0;
  uint64_t lastUse = 0;  // 0: empty
  bool fast = false;     // converted without the key decoder
  uint32_t derLen = 0;
  uint8_t der[DER_SLOT_SIZE];
};

constexpr size_t kCertCacheEntries = 32;

/// The last kCertCacheEntries certificates a decoder converted; the least
/// recently used one goes first.
struct PemCertCache {
  std::array<CachedCert, kCertCacheEntries> entries;
  uint64_t clock = 0;
  CertCacheStats stats;

  CachedCert* find(std::string_view pem, size_t hash) {
    for (CachedCert& entry : entries)
      if (entry.lastUse != 0 && entry.hash == hash && entry.pem == pem) {
        entry.lastUse = ++clock;
        return &entry;
      }
    return nullptr;
  }

  void remember(std::string_view pem, size_t hash, const DerSlot& slot, bool fast) {
    CachedCert* victim = &entries[0];
    for (CachedCert& entry : entries)
      if (entry.lastUse < victim->lastUse) victim = &entry;
    // Empty until whole: the text's copy may run out of memory.
    if (victim->lastUse != 0) --stats.entries;
    victim->lastUse = 0;
    victim->pem.assign(pem);
    ++stats.entries;
    victim->hash = hash;
    victim->lastUse = ++clock;
    victim->fast = fast;
    victim->derLen = slot.len;
    std::memcpy(victim->der, slot.data, slot.len);
  }
};

}  // namespace

struct PemDecoder::State {
  LibCtxPtr nullContext;     // null when it could not be made: every certificate goes the plain way
  ProviderPtr nullProvider;  // after the context, so that it is unloaded first
  PemCertCache certs;
  FastCurves curves;
};

PemDecoder::PemDecoder() : state_(std::make_unique<State>()) {
  state_->nullContext.reset(OSSL_LIB_CTX_new());
  if (state_->nullContext) state_->nullProvider.reset(OSSL_PROVIDER_load(state_->nullContext.get(), "null"));
  // A context without a provider loaded would fall back to the default one.
  if (!state_->nullProvider) state_->nullContext.reset();
}

PemDecoder::~PemDecoder() = default;
PemDecoder::PemDecoder(PemDecoder&& other) noexcept = default;
PemDecoder& PemDecoder::operator=(PemDecoder&& other) noexcept = default;

bool PemDecoder::certificateToDer(const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                                  bool* fastPath) {
  slot->len = 0;
  if (fastPath != nullptr) *fastPath = false;
  if (len > kPemTextSize) {
    *reason = "text is over " + std::to_string(kPemTextSize) + " bytes";
    return false;
  }
  PemCertCache& cache = state_->certs;
  std::string_view text(reinterpret_cast<const char*>(pem), pem == nullptr ? 0 : len);
  size_t hash = std::hash<std::string_view>{}(text);
  if (const CachedCert* hit = cache.find(text, hash)) {
    ++cache.stats.hits;
    std::memcpy(slot->data, hit->der, hit->derLen);
    slot->len = hit->derLen;
    if (fastPath != nullptr) *fastPath = hit->fast;
    return true;
  }
  ++cache.stats.misses;
  const uint64_t mark = opensslAllocationFailures();
  OSSL_LIB_CTX* nullContext = state_->nullContext.get();
  bool fast = nullContext != nullptr && certWithoutKeyDecoder(nullContext, pem, len, slot);
  bool ok = fast || plainIntoSlot(PemItem::kCertificate, pem, len, slot, reason, mark);
  ERR_clear_error();
  if (ok) cache.remember(text, hash, *slot, fast);
  if (fastPath != nullptr) *fastPath = fast;
  return ok;
}

bool PemDecoder::privateKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                                 bool* fastPath) {
  slot->len = 0;
  const uint64_t mark = opensslAllocationFailures();
  bool fast = item == PemItem::kRsaKey ? rsaKeyFast(pem, len, slot)
                                       : item == PemItem::kEcKey && ecKeyFast(state_->curves, pem, len, slot);
  bool ok = fast || plainIntoSlot(item, pem, len, slot, reason, mark);
  ERR_clear_error();
  if (fastPath != nullptr) *fastPath = fast;
  return ok;
}

CertCacheStats PemDecoder::certCacheStats() const { return state_->certs.stats; }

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

}  // namespace qx
