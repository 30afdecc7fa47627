#include "inspect/cert_cache.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "reuse_testutil.h"

namespace qx {
namespace {

using Bytes = std::vector<uint8_t>;

class CertCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libctx_.reset(OSSL_LIB_CTX_new());
    ASSERT_TRUE(libctx_);
    for (const test::TestKey* k : {&test::rsaTestKey(), &test::ecTestKey()})
      for (const std::string& pem : k->certPems) certs_.push_back(test::pemCertDer(pem));
  }

  DecodedCert* get(CertCache& cache, const Bytes& der) {
    own_.emplace_back();
    return cache.certificate(libctx_.get(), der.data(), der.size(), &own_.back());
  }

  LibCtxPtr libctx_;
  std::vector<Bytes> certs_;  // the RSA chain, then the EC chain: device, intermediate, root
  std::vector<std::unique_ptr<DecodedCert>> own_;
};

TEST_F(CertCacheTest, AHitIsWhatDecodingTheSameBytesGives) {
  CertCache cache;
  for (const Bytes& der : certs_) {
    DecodedCert* first = get(cache, der);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->cached);
    EXPECT_EQ(get(cache, Bytes(der)), first);  // the same bytes elsewhere in memory
    X509Ptr fresh = decodeCert(libctx_.get(), der.data(), der.size());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(X509_cmp(first->cert.get(), fresh.get()), 0);
    const CertDetails expected = describeCert(fresh.get());
    EXPECT_EQ(first->details.subject, expected.subject);
    EXPECT_EQ(first->details.issuer, expected.issuer);
    EXPECT_EQ(first->details.notAfter, expected.notAfter);
    EXPECT_TRUE(first->details.decoded);
  }
  EXPECT_EQ(cache.size(), certs_.size());
}

// A certificate that differs in its last byte (its signature) is another
// certificate: it must not be served the verified link of the one it resembles.
TEST_F(CertCacheTest, ACertificateThatDiffersInOneByteIsAnother) {
  CertCache cache;
  const Bytes& intermediate = certs_[1];
  const Bytes& root = certs_[2];
  Bytes forged = intermediate;
  forged.back() ^= 0x01;
  DecodedCert* good = get(cache, intermediate);
  DecodedCert* issuer = get(cache, root);
  ASSERT_NE(good, nullptr);
  ASSERT_NE(issuer, nullptr);
  ASSERT_EQ(X509_verify(good->cert.get(), X509_get0_pubkey(issuer->cert.get())), 1);
  CertCache::recordVerified(*good, *issuer);
  EXPECT_TRUE(CertCache::verified(*good, *issuer));

  DecodedCert* other = get(cache, forged);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, good);
  EXPECT_FALSE(CertCache::verified(*other, *issuer));
  EXPECT_NE(X509_verify(other->cert.get(), X509_get0_pubkey(issuer->cert.get())), 1);
}

TEST_F(CertCacheTest, WhatDoesNotDecodeIsNotKept) {
  CertCache cache;
  Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
  Bytes longer = certs_[1];  // a whole certificate and a byte more
  longer.push_back(0);
  for (const Bytes* der : {&garbage, &longer}) {
    EXPECT_EQ(get(cache, *der), nullptr);
    EXPECT_EQ(get(cache, *der), nullptr);
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(CertCacheTest, OnlyLinksBetweenCachedCertificatesAreRecorded) {
  CertCache cache;
  DecodedCert* issuer = get(cache, certs_[1]);
  ASSERT_NE(issuer, nullptr);
  DecodedCert device;  // decoded for one file, not kept
  device.cert = decodeCert(libctx_.get(), certs_[0].data(), certs_[0].size());
  CertCache::recordVerified(device, *issuer);
  EXPECT_FALSE(CertCache::verified(device, *issuer));
}

TEST_F(CertCacheTest, OverItsBoundItStartsAgainAtTheNextFile) {
  CertCache cache(2);
  cache.beginFile();
  DecodedCert* held[3] = {get(cache, certs_[1]), get(cache, certs_[2]), get(cache, certs_[4])};
  // Within the file every certificate stays, over the bound or not.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(get(cache, certs_[1]), held[0]);
  CertCache::recordVerified(*held[0], *held[1]);
  cache.beginFile();
  EXPECT_EQ(cache.size(), 0u);
  DecodedCert* again = get(cache, certs_[1]);
  DecodedCert* issuer = get(cache, certs_[2]);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(issuer, nullptr);
  EXPECT_TRUE(again->verifiedIssuers.empty());
  EXPECT_FALSE(CertCache::verified(*again, *issuer));
  cache.beginFile();  // within the bound: kept
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace qx
