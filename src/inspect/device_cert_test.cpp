#include "inspect/device_cert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "inspect/cert_cache.h"
#include "reuse_testutil.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

const test::RecordSection& rsa() {
  static const test::RecordSection s = test::derSection(test::rsaTestKey());
  return s;
}

const test::RecordSection& ec() {
  static const test::RecordSection s = test::derSection(test::ecTestKey());
  return s;
}

TEST(DeviceCertTest, PartsAreTheTbsAndTheKeyInfo) {
  const Bytes& cert = ec().certs[0];
  CertParts parts;
  ASSERT_TRUE(findCertParts(cert.data(), cert.size(), &parts));
  // The TBS follows the certificate's own header (30 82 hh ll); the key info
  // lies inside it.
  EXPECT_EQ(parts.tbs, cert.data() + 4);
  EXPECT_GT(parts.keyInfo, parts.tbs);
  EXPECT_LE(parts.keyInfo + parts.keyInfoLen, parts.tbs + parts.tbsLen);
  EXPECT_EQ(parts.keyInfo[0], 0x30);

  Bytes truncated(cert.begin(), cert.begin() + (parts.keyInfo - cert.data()) + 4);
  EXPECT_FALSE(findCertParts(truncated.data(), truncated.size(), &parts));
  Bytes indefinite = cert;
  indefinite[1] = 0x80;  // the certificate's length made indefinite
  EXPECT_FALSE(findCertParts(indefinite.data(), indefinite.size(), &parts));
}

TEST(DeviceCertTest, KeyInfoIsTheKeysOnlyForItsOwnCertificate) {
  struct Case {
    const char* what;
    const Bytes& cert;
    const Bytes& key;
    const char* type;
    bool expected;
  };
  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  const Case cases[] = {
      {"rsa key, its certificate", rsa().certs[0], rsa().key, "RSA", true},
      {"ec key, its certificate", ec().certs[0], ec().key, "EC", true},
      {"rsa key, the ec certificate", ec().certs[0], rsa().key, "RSA", false},
      {"ec key, the rsa certificate", rsa().certs[0], ec().key, "EC", false},
      {"rsa key, the intermediate's certificate", rsa().certs[1], rsa().key, "RSA", false},
      {"a key that is no key", rsa().certs[0], garbage, "RSA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CertParts parts;
    ASSERT_TRUE(findCertParts(c.cert.data(), c.cert.size(), &parts));
    EXPECT_EQ(keyInfoIsKeys(parts.keyInfo, parts.keyInfoLen, c.key.data(), c.key.size(), c.type), c.expected);
  }
}

TEST(DeviceCertTest, SignatureVerifiesAsX509VerifyInTheMainContext) {
  LibCtxPtr main(OSSL_LIB_CTX_new());
  DeviceCertContext device;
  ASSERT_TRUE(device.open());
  for (const test::RecordSection* section : {&rsa(), &ec()}) {
    const Bytes& der = section->certs[0];
    X509Ptr full = decodeCert(main.get(), der.data(), der.size());
    X509Ptr keyless = decodeCert(device.libctx(), der.data(), der.size());
    ASSERT_TRUE(full && keyless);
    EXPECT_EQ(X509_get0_pubkey(keyless.get()), nullptr);  // no decoder for the key there
    ERR_clear_error();
    CertParts parts;
    ASSERT_TRUE(findCertParts(der.data(), der.size(), &parts));
    for (const Bytes* issuerDer : {&section->certs[1], &section->certs[2]}) {  // the issuer, then another
      X509Ptr issuer = decodeCert(main.get(), issuerDer->data(), issuerDer->size());
      ASSERT_TRUE(issuer);
      EVP_PKEY* key = X509_get0_pubkey(issuer.get());
      EXPECT_EQ(verifySignature(keyless.get(), parts.tbs, parts.tbsLen, key, main.get()), X509_verify(full.get(), key));
      EXPECT_EQ(X509_check_issued(issuer.get(), keyless.get()), X509_check_issued(issuer.get(), full.get()));
    }
  }
}

}  // namespace
}  // namespace qx
