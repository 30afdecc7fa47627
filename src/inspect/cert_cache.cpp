#include "inspect/cert_cache.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>

#include <algorithm>
#include <ctime>

#include "support/out_of_memory.h"

namespace qx {

namespace {

/// The name in RFC 2253 form, written in scratch (emptied first) when given,
/// else in a BIO of its own.
std::string nameText(const X509_NAME* name, BIO* scratch) {
  BioPtr own;
  if (scratch == nullptr) {
    own.reset(BIO_new(BIO_s_mem()));
    scratch = own.get();
  }
  if (scratch == nullptr || BIO_reset(scratch) != 1 || X509_NAME_print_ex(scratch, name, 0, XN_FLAG_RFC2253) < 0)
    return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(scratch, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  char buf[32];
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1 || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return {};
  return buf;
}

std::string_view bytesOf(const uint8_t* der, size_t len) {
  return len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(der), len);
}

}  // namespace

X509Ptr decodeCert(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len) {
  X509* raw = X509_new_ex(libctx, nullptr);
  if (raw == nullptr) return nullptr;
  const unsigned char* p = der;
  // Decoding into the object keeps its library context.
  const bool decoded = d2i_X509(&raw, &p, static_cast<long>(len)) != nullptr;
  X509Ptr cert(raw);  // on failure the library has freed it and set raw to null
  if (!decoded || p != der + len) return nullptr;
  return cert;
}

CertDetails describeCert(const X509* cert, BIO* scratch) {
  CertDetails d;
  d.decoded = true;
  d.subject = nameText(X509_get_subject_name(cert), scratch);
  d.issuer = nameText(X509_get_issuer_name(cert), scratch);
  d.notAfter = timeText(X509_get0_notAfter(cert));
  return d;
}

void CertCache::beginFile() {
  const uint64_t failures = opensslAllocationFailures();
  // After a failed allocation a cached certificate may hold what the library
  // could not finish working out (its extensions are read on first use).
  if (failures != failuresSeen_ || entries_.size() > bound_) entries_.clear();
  if (failures != failuresSeen_) scratch_.reset();
  failuresSeen_ = failures;
}

DecodedCert* CertCache::certificate(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len,
                                    std::unique_ptr<DecodedCert>* own) {
  const std::string_view key = bytesOf(der, len);
  auto found = entries_.find(key);
  if (found != entries_.end()) return found->second.get();
  const uint64_t failures = opensslAllocationFailures();
  X509Ptr cert = decodeCert(libctx, der, len);
  if (!cert) return nullptr;
  auto made = std::make_unique<DecodedCert>();
  made->details = describe(libctx, cert.get());
  made->cert = std::move(cert);
  if (opensslAllocationFailures() != failures) {
    *own = std::move(made);
    return own->get();
  }
  made->cached = true;
  return entries_.emplace(std::string(key), std::move(made)).first->second.get();
}

CertDetails CertCache::describe(OSSL_LIB_CTX* libctx, const X509* cert) {
  if (!scratch_) scratch_.reset(BIO_new_ex(libctx, BIO_s_mem()));
  return describeCert(cert, scratch_.get());
}

bool CertCache::verified(const DecodedCert& subject, const DecodedCert& issuer) {
  return std::find(subject.verifiedIssuers.begin(), subject.verifiedIssuers.end(), &issuer) !=
         subject.verifiedIssuers.end();
}

void CertCache::recordVerified(DecodedCert& subject, const DecodedCert& issuer) {
  if (subject.cached && issuer.cached) subject.verifiedIssuers.push_back(&issuer);
}

}  // namespace qx
