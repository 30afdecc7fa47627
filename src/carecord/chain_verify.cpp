// A chain's signatures, dates and root, verified by the library.
#include "carecord/chain_verify.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <new>

#include "support/out_of_memory.h"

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

void ChainVerifier::checkSection(const char* alg, const CaKeySection& section, std::vector<std::string>* problems) {
  const uint32_t count = section.cert_count <= kCaCertSlots ? section.cert_count : kCaCertSlots;
  if (count == 0) return;
  // Room for the whole chain, so that no certificate found for it is dropped
  // while it is checked.
  if (known_.size() + kCaCertSlots > kKnownBound) {
    known_.clear();
    links_.clear();
    rooted_.clear();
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
