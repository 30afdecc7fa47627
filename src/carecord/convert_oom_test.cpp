// The conversion when OpenSSL cannot allocate: a keybox is then refused for
// want of memory, never called bad input. Its own executable, because the
// library's allocator can only be replaced before its first allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "carecord/ca_image.h"
#include "carecord/convert.h"
#include "carecord/key_match.h"
#include "support/out_of_memory.h"
#include "failing_allocations.h"
#include "testutil.h"

// The library leaks on some of its own paths for a failed allocation (its
// stores half filled); that is no leak of ours, and every test here makes
// allocations fail.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace qx {
namespace {

using test::allocatorReplaced;
using test::FailingAllocations;

struct OomCase {
  const char* name;
  PemItem item;
  const std::string* pem;
};

/// The items converted with allocations failing: each kind of key and of certificate.
std::vector<OomCase> oomCases() {
  const test::TestKey& rsa = test::rsaTestKey();
  const test::TestKey& ec = test::ecTestKey();
  return {
      {"rsa key", PemItem::kRsaKey, &rsa.keyPem},
      {"ec key", PemItem::kEcKey, &ec.keyPem},
      {"rsa certificate", PemItem::kCertificate, &rsa.certPems[0]},
      {"ec root certificate", PemItem::kCertificate, &ec.certPems.back()},
  };
}

/// Converts pem with the nth allocation on failing; the decoder is fresh,
/// so that nothing is cached. Returns whether any allocation failed.
bool convertFailingFrom(long n, const OomCase& c, bool* ok, std::string* reason, std::vector<uint8_t>* der) {
  PemDecoder decoder;
  DerSlot slot{};
  const auto* text = reinterpret_cast<const uint8_t*>(c.pem->data());
  bool failed = false;
  {
    FailingAllocations failing(n);
    *ok = c.item == PemItem::kCertificate ? decoder.certificateToDer(text, c.pem->size(), &slot, reason)
                                          : decoder.privateKeyToDer(c.item, text, c.pem->size(), &slot, reason);
    failed = FailingAllocations::anyFailed();
  }
  der->assign(slot.data, slot.data + slot.len);
  return failed;
}

TEST(ConvertOutOfMemory, EveryAllocationThatFailsGivesOutOfMemoryOrTheSameBytes) {
  ASSERT_TRUE(allocatorReplaced) << "the library allocated before the test could replace its allocator";
  for (const OomCase& c : oomCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> reference;
    ASSERT_TRUE(pemToDerPlain(c.item, reinterpret_cast<const uint8_t*>(c.pem->data()), c.pem->size(), &reference));
    int outOfMemory = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
      bool ok = false;
      std::string reason;
      std::vector<uint8_t> der;
      const bool failed = convertFailingFrom(n, c, &ok, &reason, &der);
      if (ok) {
        EXPECT_EQ(der, reference);
      } else {
        EXPECT_EQ(reason, "out of memory");
        ++outOfMemory;
      }
      if (!failed) break;  // every allocation of the conversion was made
      ASSERT_LT(n, 100000) << "the conversion never got through";
    }
    EXPECT_GT(outOfMemory, 0) << "no failed allocation refused the item";
  }
}

// On a thread of its own the library has yet to make the thread's error
// queue; when that fails too, a decode fails with nothing queued at all.
TEST(ConvertOutOfMemory, OnAFreshThreadWithNoErrorQueueItIsStillOutOfMemory) {
  ASSERT_TRUE(allocatorReplaced) << "the library allocated before the test could replace its allocator";
  for (const OomCase& c : oomCases()) {
    SCOPED_TRACE(c.name);
    for (long n = 0; n < 64; ++n) {
      SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
      bool ok = false, failed = false;
      std::string reason;
      std::vector<uint8_t> der;
      std::thread([&] { failed = convertFailingFrom(n, c, &ok, &reason, &der); }).join();
      if (!ok) {
        EXPECT_EQ(reason, "out of memory");
      }
      if (!failed) break;
    }
  }
}

TEST(ConvertOutOfMemory, TheDecodeOfBadTextIsStillDoesNotDecode) {
  const std::string bad = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const OomCase c{"bad certificate", PemItem::kCertificate, &bad};
  bool ok = true;
  std::string reason;
  std::vector<uint8_t> der;
  convertFailingFrom(-1, c, &ok, &reason, &der);
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "does not decode");
}

TEST(ConvertOutOfMemory, TheLibrarysChecksThrowRatherThanCallAMatchAMismatch) {
  const test::TestKey& rsa = test::rsaTestKey();
  PemDecoder decoder;
  CaKeySection section{};
  std::string reason;
  const auto pem = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  ASSERT_TRUE(decoder.privateKeyToDer(PemItem::kRsaKey, pem(rsa.keyPem), rsa.keyPem.size(), &section.key_der, &reason));
  for (size_t i = 0; i < rsa.certPems.size(); ++i)
    ASSERT_TRUE(decoder.certificateToDer(pem(rsa.certPems[i]), rsa.certPems[i].size(), &section.cert_der[i], &reason));
  section.cert_count = static_cast<uint32_t>(rsa.certPems.size());
  int thrown = 0;
  // A check makes thousands of allocations; every few of them is enough.
  for (long n = 0;; n += 1 + n / 16) {
    SCOPED_TRACE("allocations failing from the " + std::to_string(n) + "th");
    ChainChecker checker(ChainChecker::Mode::kLibraryOnly);
    std::vector<std::string> problems;
    bool failed = false;
    {
      FailingAllocations failing(n);
      try {
        checker.checkSection(SectionKey::kRsa, "rsa", section, &problems);
      } catch (const std::bad_alloc&) {
        ++thrown;
      }
      failed = FailingAllocations::anyFailed();
    }
    EXPECT_TRUE(problems.empty()) << problems.front();
    if (!failed) break;
    ASSERT_LT(n, 100000) << "the checks never got through";
  }
  EXPECT_GT(thrown, 0);
}

}  // namespace
}  // namespace qx
