#include "carecord/chain_verify.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

/// The section of the RSA test chain (device, intermediate, root), no key.
std::unique_ptr<CaKeySection> testSection() {
  auto section = std::make_unique<CaKeySection>();
  std::memset(section.get(), 0, sizeof *section);
  const std::vector<std::string>& pems = test::rsaTestKey().certPems;
  for (size_t i = 0; i < pems.size(); ++i) {
    BioPtr bio(BIO_new_mem_buf(pems[i].data(), static_cast<int>(pems[i].size())));
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    unsigned char* out = section->cert_der[i].data;
    const int len = cert ? i2d_X509(cert.get(), &out) : -1;
    EXPECT_GT(len, 0);
    section->cert_der[i].len = static_cast<uint32_t>(len);
  }
  section->cert_count = static_cast<uint32_t>(pems.size());
  return section;
}

std::vector<std::string> problemsOf(ChainVerifier& verifier, const CaKeySection& section) {
  std::vector<std::string> problems;
  verifier.checkSection("rsa", section, &problems);
  return problems;
}

// What the verifier keeps by a certificate's exact bytes must never stand
// for another's: a changed byte in a repeated certificate, after the good
// one was verified, is verified afresh, and the good one after it again
// passes from what was kept.
TEST(ChainVerifierTest, WhatItKeepsNeverStandsForAnotherCertificate) {
  ChainPolicy policy;
  policy.now = std::time(nullptr);
  ChainVerifier verifier(policy);
  const std::unique_ptr<CaKeySection> good = testSection();
  EXPECT_EQ(problemsOf(verifier, *good), std::vector<std::string>{});
  struct Change {
    const char* what;
    uint32_t cert;
    int fromEnd;  // the byte changed, counted from the certificate's end
    std::vector<std::string> problems;
  } changes[] = {
      {"the intermediate's signature", 1, 1, {"rsa certificate 1's signature does not verify with certificate 2's key"}},
      {"the root's signature", 2, 1, {"rsa certificate 2's signature does not verify with its own key"}},
      {"the device's signature", 0, 1, {"rsa certificate 0's signature does not verify with certificate 1's key"}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<CaKeySection> changed = testSection();
    DerSlot& slot = changed->cert_der[c.cert];
    slot.data[slot.len - static_cast<uint32_t>(c.fromEnd)] ^= 0x01;
    EXPECT_EQ(problemsOf(verifier, *changed), c.problems);
    EXPECT_EQ(problemsOf(verifier, *good), std::vector<std::string>{});
  }
}

// The dates read from the DER (a run that verifies no signature) are those
// of the decoded certificates (a run that does), at any time.
TEST(ChainVerifierTest, DatesReadFromTheDerAreTheDecodedCertificatesDates) {
  const std::unique_ptr<CaKeySection> section = testSection();
  const std::time_t times[] = {1000000000, std::time(nullptr), 4102444800 /* 2100 */, 5000000000 /* 2128 */};
  const size_t expected[] = {3, 0, 0, 3};
  for (size_t t = 0; t < std::size(times); ++t) {
    std::vector<std::string> found[2];
    for (const bool signatures : {false, true}) {
      ChainPolicy policy;
      policy.signatures = signatures;
      policy.now = times[t];
      ChainVerifier verifier(policy);
      found[signatures] = problemsOf(verifier, *section);
      EXPECT_EQ(problemsOf(verifier, *section), found[signatures]);  // from what was kept
    }
    EXPECT_EQ(found[0], found[1]) << times[t];
    EXPECT_EQ(found[0].size(), expected[t]) << times[t];
  }
}

}  // namespace
}  // namespace qx
