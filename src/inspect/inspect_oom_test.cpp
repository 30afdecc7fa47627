// The checks when OpenSSL cannot allocate: whatever a check made of a file
// then, what the context keeps for later files (its key decoders, its
// certificates and their links) gives later files the reports that a fresh
// context gives. Its own executable, because the library's allocator can only
// be replaced before its first allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "inspect/cert_cache.h"
#include "inspect/inspect.h"
#include "inspect/report.h"
#include "support/out_of_memory.h"
#include "built_key_file.h"
#include "failing_allocations.h"
#include "json_report_testutil.h"
#include "reuse_testutil.h"
#include "testutil.h"

// The library leaks on some of its own paths for a failed allocation; that
// is no leak of ours, and every test here makes allocations fail.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace qx {
namespace {

using test::jsonReport;

using test::allocatorReplaced;
using test::FailingAllocations;

KeyFileReport reportOf(InspectContext& ctx, const std::vector<uint8_t>& file) {
  return inspectKeyFile(ctx, "out/dev-1.kdb", file.data(), file.size());
}

// Once an allocation has failed the library itself may fail later calls (a
// one-time set-up of its context that failed is not tried again), and the
// checker then takes any failed file as one it could not check. What the
// context keeps must never make more of it: a later file either gets the
// very report a fresh context gives, or fails.
TEST(InspectOutOfMemory, WhatAContextKeepsFromAFailedAllocationMakesNoLaterFilePass) {
  ASSERT_TRUE(allocatorReplaced) << "the library allocated before the test could replace its allocator";
  const std::vector<uint8_t> file = test::built::buildKeyFile("dev-1", test::built::rsaSection(), test::built::ecSection()).bytes;
  std::string error;
  InspectContext reference;
  ASSERT_TRUE(reference.open(&error)) << error;
  const KeyFileReport good = reportOf(reference, file);
  ASSERT_TRUE(good.ok) << humanReport(good, false);
  const std::string expected = jsonReport({good}, false);

  // Each round starts from a context that has kept nothing, so that the
  // allocations that fail are those that fill it. Allocation counts past the
  // first thousand are taken in growing steps: a file takes tens of thousands.
  bool failedAny = false, recovered = false;
  for (long n = 0;; n += n < 1000 ? 1 : n / 16) {
    SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
    InspectContext ctx;
    ASSERT_TRUE(ctx.open(&error)) << error;
    bool failed = false;
    {
      FailingAllocations failing(n);
      (void)reportOf(ctx, file);
      failed = FailingAllocations::anyFailed();
    }
    // The next file, and the one after it from what the context then kept.
    for (int later = 0; later < 2; ++later) {
      const KeyFileReport r = reportOf(ctx, file);
      if (r.ok) {
        EXPECT_EQ(jsonReport({r}, false), expected);
      }
      recovered |= failed && r.ok;
    }
    if (!failed) break;  // every allocation of the file was made
    failedAny = true;
    ASSERT_LT(n, 10000000) << "the checks never got through";
  }
  EXPECT_TRUE(failedAny) << "no allocation failed";
  EXPECT_TRUE(recovered) << "no context checked a file again after an allocation failed";
}

// The cache alone, with every allocation of filling it failing in turn: the
// library context has decoded a certificate before, so that what fails is
// the cache's own decode and description of one. A certificate that the
// cache then gives is what decoding its bytes gives with memory to spare.
TEST(InspectOutOfMemory, ACachedCertificateIsWhatDecodingGivesWithMemoryToSpare) {
  ASSERT_TRUE(allocatorReplaced) << "the library allocated before the test could replace its allocator";
  const test::RecordSection chain = test::derSection(test::ecTestKey());
  const std::vector<uint8_t>& der = chain.certs[1];
  const std::vector<uint8_t>& root = chain.certs[2];
  LibCtxPtr referenceContext(OSSL_LIB_CTX_new());
  X509Ptr reference = decodeCert(referenceContext.get(), der.data(), der.size());
  ASSERT_TRUE(reference);
  const CertDetails expected = describeCert(reference.get());
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
    LibCtxPtr libctx(OSSL_LIB_CTX_new());
    ASSERT_TRUE(libctx);
    X509Ptr issuer = decodeCert(libctx.get(), root.data(), root.size());
    ASSERT_TRUE(issuer);
    CertCache cache;
    cache.beginFile();
    std::unique_ptr<DecodedCert> own;
    bool failed = false;
    {
      FailingAllocations failing(n);
      (void)cache.certificate(libctx.get(), der.data(), der.size(), &own);
      failed = FailingAllocations::anyFailed();
    }
    for (int later = 0; later < 2; ++later) {  // the next file, then the one after
      cache.beginFile();
      DecodedCert* cert = cache.certificate(libctx.get(), der.data(), der.size(), &own);
      if (cert == nullptr) continue;  // fails: the file is one that could not be checked
      EXPECT_EQ(cert->details.subject, expected.subject);
      EXPECT_EQ(cert->details.issuer, expected.issuer);
      EXPECT_EQ(cert->details.notAfter, expected.notAfter);
      EXPECT_EQ(X509_cmp(cert->cert.get(), reference.get()), 0);
    }
    if (!failed) break;
    ASSERT_LT(n, 100000) << "the decode never got through";
  }
}

}  // namespace
}  // namespace qx
