// qxinspect's checks of the record's contents: keys and certificates.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <new>

#include "inspect/cert_cache.h"
#include "inspect/checks.h"
#include "inspect/device_cert.h"
#include "inspect/ec_check.h"
#include "inspect/key_decoder.h"
#include "support/chain_trust.h"
#include "support/der.h"
#include "support/key_check.h"
#include "support/ossl_ptr.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

/// True when der is exactly one DER SEQUENCE whose first element is an
/// INTEGER (the version) and whose second has the tag secondTag. This tells
/// PKCS#1 RSAPrivateKey (INTEGER) and SEC 1 ECPrivateKey (OCTET STRING) from
/// a PKCS#8 PrivateKeyInfo (SEQUENCE), which the library would also accept.
bool hasKeyShape(const uint8_t* der, size_t len, int secondTag) {
  DerHeader h;
  if (!readDerHeader(der, len, &h) || !h.constructed || h.tag != V_ASN1_SEQUENCE || h.tagClass != V_ASN1_UNIVERSAL)
    return false;
  const uint8_t* p = der + h.headerLen;
  const uint8_t* end = der + len;
  if (h.contentLen != static_cast<size_t>(end - p)) return false;
  if (!readDerHeader(p, static_cast<size_t>(end - p), &h) || h.constructed || h.tag != V_ASN1_INTEGER ||
      h.tagClass != V_ASN1_UNIVERSAL)
    return false;
  p += h.headerLen + h.contentLen;
  if (p >= end) return false;
  // Only the second element's tag tells the forms apart; its length is the
  // key decoder's to judge, BER's indefinite one too.
  return readDerHeader(p, static_cast<size_t>(end - p), &h, DerLength::kIndefiniteToo) && h.tag == secondTag &&
         h.tagClass == V_ASN1_UNIVERSAL;
}

/// Whether the key passes the key check, the library's verdict: every step
/// of EVP_PKEY_check but the primality proof, or the whole of it with
/// --thorough (checkPrivateKey). An EC key pair is judged first by
/// EcKeyCheck, which gives EVP_PKEY_check's verdict on the decoded key at a
/// fraction of the cost; only a key it fails is checked again for the
/// library's reason. der is the DER the key was decoded from.
bool keyPassesOrThrows(InspectContext& inspect, EVP_PKEY* key, const uint8_t* der, size_t len,
                       std::string* reason) {
  const bool rsa = EVP_PKEY_is_a(key, "RSA");
  const KeyKind kind = rsa ? KeyKind::kRsa : KeyKind::kEc;
  if (inspect.policy().thorough) return checkPrivateKey(kind, der, len, KeyCheckDepth::kFull, reason);
  if (!rsa && inspect.ecKeyCheck().passes(inspect.libctx(), key)) return true;
  ERR_clear_error();
  if (checkPrivateKey(kind, der, len, KeyCheckDepth::kAllButPrimality, reason)) {
    if (rsa) return true;
    *reason = "fails the library's check";  // never: EcKeyCheck gives the library's verdict
  }
  return false;
}

/// keyPassesOrThrows, a check that ran out of memory failed: the caller
/// tells that from a failed key by the library's count of failed allocations.
bool keyPasses(InspectContext& inspect, EVP_PKEY* key, const uint8_t* der, size_t len, std::string* reason) {
  try {
    return keyPassesOrThrows(inspect, key, der, len, reason);
  } catch (const std::bad_alloc&) {
    *reason = kOutOfMemory;
    return false;
  }
}

void checkKey(InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
              const char* type, const char* form, int secondTag, SectionDetails* details, PkeyPtr* key, Findings& f) {
  const uint8_t* der = rec + layout.key.offset;
  if (layout.key.len == 0) {
    f.fail(alg + ".key", format("key is empty but chain_size is %u", details->chainSize));
    return;
  }
  if (hasKeyShape(der, layout.key.len, secondTag)) *key = ctx.keyDecoder(type).decode(ctx.libctx(), der, layout.key.len);
  if (!*key) {
    f.fail(alg + ".key", std::string("key does not decode as ") + form);
    return;
  }
  details->algorithm = type;
  details->bits = EVP_PKEY_get_bits(key->get());
  char group[80];
  size_t groupLen = 0;
  if (EVP_PKEY_get_group_name(key->get(), group, sizeof group, &groupLen) == 1) details->curve.assign(group, groupLen);
  std::string reason;
  if (!keyPasses(ctx, key->get(), der, layout.key.len, &reason)) {
    f.fail(alg + ".key", "key fails the key check: " + reason);
    key->reset();
  }
}

/// Whether subject is issued and signed by issuer; a failure says why. For
/// a device certificate decoded without its key (keyless holds its parts),
/// the signature is verified in libctx, the context it would have been
/// decoded in.
bool checkLink(X509* subject, X509* issuer, size_t index, const std::string& alg, const CertParts* keyless,
               OSSL_LIB_CTX* libctx, Findings& f) {
  int issued = X509_check_issued(issuer, subject);
  if (issued != X509_V_OK) {
    f.fail(alg + ".issuer", format("certificate %zu is not issued by certificate %zu: %s", index, index + 1,
                                   X509_verify_cert_error_string(issued)));
    return false;
  }
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  const int verified = issuerKey == nullptr ? 0
                       : keyless != nullptr
                           ? verifySignature(subject, keyless->tbs, keyless->tbsLen, issuerKey, libctx)
                           : X509_verify(subject, issuerKey);
  if (verified != 1) {
    f.fail(alg + ".issuer",
           format("certificate %zu's signature does not verify with certificate %zu's key", index, index + 1));
    return false;
  }
  return true;
}

/// The device certificate decoded in the device certificates' context, so
/// without its public key; null when that context is missing, the DER's
/// headers up to the key info are not all of definite length (so that the
/// key's decoders, had there been any, would have read exactly the key info
/// element and could not have refused the certificate), the certificate does
/// not decode there, or it names itself as its issuer (the extension cache
/// then reads its key). Null sends the certificate to the full decode, which
/// then decides as it always did.
X509Ptr decodeKeyless(const InspectContext& ctx, const uint8_t* der, size_t len, CertParts* parts) {
  if (ctx.deviceCertLibctx() == nullptr || !findCertParts(der, len, parts)) return nullptr;
  X509Ptr cert = decodeCert(ctx.deviceCertLibctx(), der, len);
  if (!cert) return nullptr;
  const int selfIssued = X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get()));
  // 0: the same names; -2: they could not be compared.
  return selfIssued != 0 && selfIssued != -2 ? std::move(cert) : nullptr;
}

/// The device certificate: without its key where decodeKeyless takes it,
/// else in the checks' context, with its key, as every other certificate.
X509Ptr decodeDevice(const InspectContext& ctx, const uint8_t* der, size_t len, bool* keyless, CertParts* parts) {
  X509Ptr cert = decodeKeyless(ctx, der, len, parts);
  *keyless = cert != nullptr;
  return cert ? std::move(cert) : decodeCert(ctx.libctx(), der, len);
}

/// Whether key matches the public key of the device certificate cert: at once
/// when the certificate's key info is the one the library writes for key's
/// public half (keyInfoIsKeys), else by the library's EVP_PKEY_eq, for which
/// a certificate decoded without its key is first decoded with it.
bool keyMatchesDevice(const InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const char* type,
                      EVP_PKEY* key, DecodedCert* cert, bool* keyless, const CertParts& parts) {
  if (*keyless) {
    if (keyInfoIsKeys(parts.keyInfo, parts.keyInfoLen, rec + layout.key.offset, layout.key.len, type)) return true;
    const Span device = layout.certs[0];
    if (X509Ptr full = decodeCert(ctx.libctx(), rec + device.offset, device.len)) {
      cert->cert = std::move(full);
      *keyless = false;
    }
  }
  EVP_PKEY* pub = *keyless ? nullptr : X509_get0_pubkey(cert->cert.get());
  return pub != nullptr && EVP_PKEY_eq(key, pub) == 1;
}

/// The chain's certificates, decoded: null where one does not decode. The
/// device's own certificate (the first) is new in every file and is decoded
/// here, without its key where decodeKeyless takes it (then *keyless is set
/// and *parts holds its parts); the others, which the files repeat, come from
/// the cache. owned holds what the cache does not.
std::vector<DecodedCert*> decodeChain(InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout,
                                      std::vector<std::unique_ptr<DecodedCert>>* owned, bool* keyless,
                                      CertParts* parts) {
  std::vector<DecodedCert*> certs;
  for (size_t i = 0; i < layout.certs.size(); ++i) {
    const uint8_t* der = rec + layout.certs[i].offset;
    const uint32_t len = layout.certs[i].len;
    std::unique_ptr<DecodedCert> own;
    DecodedCert* cert = nullptr;
    if (i > 0) {
      cert = ctx.certs().certificate(ctx.libctx(), der, len, &own);
    } else if (X509Ptr decoded = decodeDevice(ctx, der, len, keyless, parts)) {
      own = std::make_unique<DecodedCert>();
      own->details = ctx.certs().describe(ctx.libctx(), decoded.get());
      own->cert = std::move(decoded);
      cert = own.get();
    }
    if (own) owned->push_back(std::move(own));
    certs.push_back(cert);
  }
  return certs;
}

/// The last certificate, when self-issued, signed with its own key; a
/// failure says so. keyless as for checkLink.
void checkSelfSigned(DecodedCert* root, size_t index, const std::string& alg, const CertParts* keyless,
                     Findings& f) {
  X509* cert = root->cert.get();
  if (CertCache::verified(*root, *root) ||
      X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0)
    return;
  // A device certificate decoded without its key has no key to verify with:
  // it is never taken so when self-issued (decodeKeyless).
  EVP_PKEY* key = keyless != nullptr ? nullptr : X509_get0_pubkey(cert);
  if (key != nullptr && X509_verify(cert, key) == 1) {
    CertCache::recordVerified(*root, *root);
    return;
  }
  ERR_clear_error();
  f.fail(alg + ".issuer", format("certificate %zu's signature does not verify with its own key", index));
}

/// What the whole chain must show: the root's own signature, every
/// certificate in force at the policy's time (unless --no-dates), and with
/// --trust an end in one of the trusted roots. keyless: the device
/// certificate's parts when it was decoded without its key.
void checkChainEnds(InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
                    const std::vector<DecodedCert*>& certs, const CertParts* keyless, Findings& f) {
  const size_t last = certs.size() - 1;
  if (certs[last] != nullptr) checkSelfSigned(certs[last], last, alg, last == 0 ? keyless : nullptr, f);
  const InspectPolicy& policy = ctx.policy();
  const std::time_t at = policy.at != 0 ? policy.at : std::time(nullptr);
  for (size_t i = 0; policy.dates && i < certs.size(); ++i) {
    DecodedCert* cert = certs[i];
    if (cert == nullptr) continue;
    // A cached certificate's dates are judged once, when the run's time is fixed.
    if (!cert->datesKnown) {
      cert->dates = validityProblem(cert->cert.get(), at);
      cert->datesKnown = cert->cached && policy.at != 0;
    }
    if (!cert->dates.empty()) f.fail(alg + ".validity", format("certificate %zu %s", i, cert->dates.c_str()));
  }
  if (policy.roots == nullptr || certs[last] == nullptr || certs[last]->rooted) return;
  const Span span = layout.certs[last];
  // A device certificate decoded without its key cannot be verified in the
  // context it was decoded in: it is decoded again with it.
  X509Ptr full = last == 0 && keyless != nullptr ? decodeCert(ctx.libctx(), rec + span.offset, span.len) : nullptr;
  const X509* lastCert = full ? full.get() : certs[last]->cert.get();
  if (policy.roots->leadsToRoot(lastCert, rec + span.offset, span.len)) {
    certs[last]->rooted = certs[last]->cached;
  } else {
    f.fail(alg + ".trust", "chain does not lead to a trusted root");
  }
}

}  // namespace

void checkSection(InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
                  const char* type, const char* form, int secondTag, SectionDetails* details, Findings& f) {
  if (!details->walked || details->empty) return;
  PkeyPtr key;
  checkKey(ctx, rec, layout, alg, type, form, secondTag, details, &key, f);

  // A chain that could not be walked to its end holds no trustworthy
  // certificates: its failure says it all.
  if (!layout.chainOk) return;
  std::vector<std::unique_ptr<DecodedCert>> owned;
  bool keyless = false;
  CertParts parts;
  const std::vector<DecodedCert*> certs = decodeChain(ctx, rec, layout, &owned, &keyless, &parts);
  for (size_t i = 0; i < certs.size(); ++i) {
    if (certs[i]) {
      details->certs.push_back(certs[i]->details);
    } else {
      f.fail(alg + ".cert", format("certificate %zu does not decode as X.509", i));
      details->certs.emplace_back();
    }
  }

  if (key) {
    if (certs.empty()) {
      f.fail(alg + ".key_match", "no certificate to match the key against");
    } else if (certs[0] && !keyMatchesDevice(ctx, rec, layout, type, key.get(), certs[0], &keyless, parts)) {
      f.fail(alg + ".key_match", "key does not match the public key of certificate 0");
    }
  }
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    DecodedCert* subject = certs[i];
    DecodedCert* issuer = certs[i + 1];
    if (!subject || !issuer || CertCache::verified(*subject, *issuer)) continue;
    const CertParts* keylessParts = i == 0 && keyless ? &parts : nullptr;
    if (checkLink(subject->cert.get(), issuer->cert.get(), i, alg, keylessParts, ctx.libctx(), f))
      CertCache::recordVerified(*subject, *issuer);
  }
  if (!certs.empty()) checkChainEnds(ctx, rec, layout, alg, certs, keyless ? &parts : nullptr, f);
}

}  // namespace qx
