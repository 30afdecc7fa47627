// The test keys' DER for the tests of what qxinspect reuses between files.
#ifndef QX_TESTS_REUSE_TESTUTIL_H_
#define QX_TESTS_REUSE_TESTUTIL_H_

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx::test {

inline std::vector<uint8_t> pemKeyDer(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  const int len = key ? i2d_PrivateKey(key.get(), &der) : 0;
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

inline std::vector<uint8_t> pemCertDer(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char* der = nullptr;
  const int len = cert ? i2d_X509(cert.get(), &der) : 0;
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

/// A test key's section of a record: the key's type-specific DER and its chain's.
inline RecordSection derSection(const TestKey& k) {
  RecordSection s{pemKeyDer(k.keyPem), {}};
  for (const std::string& pem : k.certPems) s.certs.push_back(pemCertDer(pem));
  return s;
}

}  // namespace qx::test

#endif  // QX_TESTS_REUSE_TESTUTIL_H_
