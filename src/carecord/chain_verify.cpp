// A chain's signatures, dates and root, verified by the library.
#include "carecord/chain_verify.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <new>

#include "support/out_of_memory.h"
#include "support/tbs_fields.h"

namespace qx {

namespace {

constexpr size_t kKnownBound = 64;

std::string bytesOf(const DerSlot& slot) {
  return std::string(reinterpret_cast<const char*>(slot.data), slot.len <= DER_SLOT_SIZE ? slot.len : 0);
}

/// A negative verdict that came from a failed allocation is thrown, as the
/// C++ allocator's failure is: it says nothing of the keybox.
bool verdictOf(bool positive, uint64_t mark) {
  ERR_clear_error();
  if (takeOpensslOutOfMemory(mark) && !positive) throw std::bad_alloc();
  return positive;
}

using TimePtr = std::unique_ptr<ASN1_TIME, OsslFree<ASN1_TIME_free>>;

/// The certificate's two dates read from its DER, each element decoded by
/// the library (d2i_ASN1_TIME, the type X509's template decodes the
/// Validity with). False when the DER does not have that shape.
bool datesOf(const DerSlot& slot, TimePtr* notBefore, TimePtr* notAfter) {
  TbsFields fields;
  if (!readTbsFields(slot.data, slot.len <= DER_SLOT_SIZE ? slot.len : 0, &fields) ||
      !fields.validity.is(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED))
    return false;
  const DerReader& validity = fields.validity.contents;
  const unsigned char* at = validity.data();
  const unsigned char* end = at + validity.size();
  notBefore->reset(d2i_ASN1_TIME(nullptr, &at, end - at));
  if (*notBefore) notAfter->reset(d2i_ASN1_TIME(nullptr, &at, end - at));
  return *notBefore && *notAfter && at == end;
}

}  // namespace

ChainVerifier::ChainVerifier(const ChainPolicy& policy) : policy_(policy) {}

const ChainVerifier::Known* ChainVerifier::certificate(const DerSlot& slot, Known* own) {
  const std::string der = bytesOf(slot);
  if (own == nullptr) {
    auto hit = known_.find(der);
    if (hit != known_.end()) return &hit->second;
  }
  if (!context_) {
    context_.reset(OSSL_LIB_CTX_new());
    if (!context_) throw std::bad_alloc();  // made only for want of memory
  }
  const uint64_t mark = opensslAllocationFailures();
  X509* cert = X509_new_ex(context_.get(), nullptr);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // On failure d2i_X509 frees the object it was given.
  X509Ptr decoded(cert != nullptr ? d2i_X509(&cert, &p, static_cast<long>(der.size())) : nullptr);
  if (!verdictOf(decoded != nullptr, mark)) return nullptr;  // never: the conversion decoded it
  Known made;
  made.cert = std::move(decoded);
  made.dates = policy_.dates ? validityProblem(made.cert.get(), policy_.now) : std::string();
  if (takeOpensslOutOfMemory(mark)) throw std::bad_alloc();
  if (own != nullptr) {
    *own = std::move(made);
    return own;
  }
  return &known_.emplace(der, std::move(made)).first->second;
}

bool ChainVerifier::verified(const DerSlot& subject, const Known& subjectCert, const Known& issuer,
                             const DerSlot& issuerDer, bool cacheable) {
  std::string link;
  if (cacheable) {
    link = bytesOf(issuerDer) + bytesOf(subject);
    if (links_.count(link) != 0) return true;
  }
  const uint64_t mark = opensslAllocationFailures();
  EVP_PKEY* key = X509_get0_pubkey(issuer.cert.get());
  const bool good = verdictOf(key != nullptr && X509_verify(subjectCert.cert.get(), key) == 1, mark);
  if (good && cacheable) links_.insert(std::move(link));
  return good;
}

void ChainVerifier::datesFromDer(const char* alg, const CaKeySection& section, uint32_t count,
                                 std::vector<std::string>* problems) {
  for (uint32_t i = 0; i < count; ++i) {
    const DerSlot& slot = section.cert_der[i];
    std::string problem;
    std::string der;
    const auto cached = i > 0 ? dates_.find(der = bytesOf(slot)) : dates_.end();
    if (cached != dates_.end()) {
      problem = cached->second;
    } else {
      const uint64_t mark = opensslAllocationFailures();
      TimePtr notBefore, notAfter;
      if (datesOf(slot, &notBefore, &notAfter)) {
        problem = validityProblem(notBefore.get(), notAfter.get(), policy_.now);
      } else if (const Known* decoded = certificate(slot, nullptr)) {  // the library reads what this does not
        problem = decoded->dates;
      }
      ERR_clear_error();
      if (takeOpensslOutOfMemory(mark)) throw std::bad_alloc();
      if (i > 0) dates_.emplace(std::move(der), problem);
    }
    if (!problem.empty()) problems->push_back(std::string(alg) + " certificate " + std::to_string(i) + " " + problem);
  }
}

void ChainVerifier::checkSection(const char* alg, const CaKeySection& section, std::vector<std::string>* problems) {
  const uint32_t count = section.cert_count <= kCaCertSlots ? section.cert_count : kCaCertSlots;
  if (count == 0) return;
  if (dates_.size() > kKnownBound) dates_.clear();
  // Room for the whole chain, so that no certificate found for it is dropped
  // while it is checked.
  if (known_.size() + kCaCertSlots > kKnownBound) {
    known_.clear();
    links_.clear();
    rooted_.clear();
  }
  // Without signatures or roots to verify, nothing needs the certificates
  // decoded: their dates are read from the DER.
  if (!policy_.signatures && policy_.roots == nullptr) {
    if (policy_.dates) datesFromDer(alg, section, count, problems);
    return;
  }
  const std::string prefix = std::string(alg) + " certificate ";
  Known device;
  std::vector<const Known*> certs(count);
  for (uint32_t i = 0; i < count; ++i) certs[i] = certificate(section.cert_der[i], i == 0 ? &device : nullptr);
  for (uint32_t i = 0; policy_.signatures && i < count; ++i) {
    if (certs[i] == nullptr) continue;
    const bool last = i + 1 == count;
    if (last) {
      // A root signs itself; a last certificate issued by another is left
      // to the trusted roots.
      const X509* cert = certs[i]->cert.get();
      if (X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) != 0) continue;
      if (!verified(section.cert_der[i], *certs[i], *certs[i], section.cert_der[i], i > 0))
        problems->push_back(prefix + std::to_string(i) + "'s signature does not verify with its own key");
    } else if (certs[i + 1] != nullptr &&
               !verified(section.cert_der[i], *certs[i], *certs[i + 1], section.cert_der[i + 1], i > 0)) {
      problems->push_back(prefix + std::to_string(i) + "'s signature does not verify with certificate " +
                          std::to_string(i + 1) + "'s key");
    }
  }
  for (uint32_t i = 0; i < count; ++i)
    if (certs[i] != nullptr && !certs[i]->dates.empty()) problems->push_back(prefix + std::to_string(i) + " " + certs[i]->dates);
  if (policy_.roots != nullptr && certs[count - 1] != nullptr) {
    const DerSlot& lastDer = section.cert_der[count - 1];
    std::string der = bytesOf(lastDer);
    if (rooted_.count(der) == 0) {
      const uint64_t mark = opensslAllocationFailures();
      if (verdictOf(policy_.roots->leadsToRoot(certs[count - 1]->cert.get(), lastDer.data, lastDer.len), mark)) {
        if (count > 1) rooted_.insert(std::move(der));
      } else {
        problems->push_back(std::string(alg) + " chain does not lead to a trusted root");
      }
    }
  }
}

}  // namespace qx
