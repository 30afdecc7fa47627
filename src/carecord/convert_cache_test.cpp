// The PEM decoder's certificate cache, and decoders on threads at once.
#include "carecord/convert.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ossl_ptr.h"
#include "testutil.h"
#include "carecord/convert_test_support.h"

namespace qx {
namespace {

using namespace test;

// ---------------------------------------------------------------------------
// The certificate cache of a decoder.

struct Converted {
  bool ok = false;
  std::string reason;
  std::vector<uint8_t> der;
};

Converted convertCert(PemDecoder& decoder, const std::string& text) {
  auto slot = std::make_unique<DerSlot>();
  Converted c;
  c.ok = decoder.certificateToDer(bytesOf(text), text.size(), slot.get(), &c.reason);
  c.der = slotBytes(*slot);
  return c;
}

TEST(PemDecoderCache, HitGivesTheBytesOfAMissAndOfThePlainCalls) {
  PemDecoder decoder;
  for (const char* name : kCertNames) {
    SCOPED_TRACE(name);
    const std::string text = fixtureText(name);
    const CertCacheStats before = decoder.certCacheStats();
    Converted miss = convertCert(decoder, text);
    Converted hit = convertCert(decoder, text);
    EXPECT_EQ(decoder.certCacheStats().misses, before.misses + 1);
    EXPECT_EQ(decoder.certCacheStats().hits, before.hits + 1);
    EXPECT_EQ(miss.der, plainDer(PemItem::kCertificate, text));
    EXPECT_EQ(hit.der, miss.der);
  }
  // The key is the exact text: the same certificate written otherwise is
  // converted on its own, to its own plain bytes.
  const std::string crlf = replaceAll(fixtureText("ec-root.crt"), "\n", "\r\n");
  const uint64_t misses = decoder.certCacheStats().misses;
  EXPECT_EQ(convertCert(decoder, crlf).der, plainDer(PemItem::kCertificate, crlf));
  EXPECT_EQ(decoder.certCacheStats().misses, misses + 1);
}

TEST(PemDecoderCache, StaysBoundedAndDropsTheLeastRecentlyUsed) {
  PemDecoder decoder;
  const std::string text = fixtureText("rsa-root.crt");
  const std::vector<uint8_t> der = plainDer(PemItem::kCertificate, text);
  // Text after the END line changes the key but not the certificate.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(convertCert(decoder, text + std::string(static_cast<size_t>(i), '\n')).der, der);
  const CertCacheStats filled = decoder.certCacheStats();
  EXPECT_EQ(filled.misses, 100u);
  EXPECT_LE(filled.entries, 64u);
  EXPECT_GE(filled.entries, 16u);
  EXPECT_EQ(convertCert(decoder, text + std::string(99, '\n')).der, der);  // the newest stays
  EXPECT_EQ(decoder.certCacheStats().hits, 1u);
  EXPECT_EQ(convertCert(decoder, text).der, der);  // the oldest went
  EXPECT_EQ(decoder.certCacheStats().misses, 101u);
}

TEST(PemDecoderCache, FailuresAreNotKept) {
  PemDecoder decoder;
  const std::string damaged = replaceAll(fixtureText("ec-inter.crt"), "MII", "MIA");
  for (int i = 0; i < 2; ++i) {
    Converted c = convertCert(decoder, damaged);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.der.empty());
    EXPECT_EQ(c.reason, "does not decode");
  }
  EXPECT_EQ(decoder.certCacheStats().misses, 2u);
  EXPECT_EQ(decoder.certCacheStats().entries, 0u);
}

TEST(PemDecoderCache, EachDecoderHasItsOwn) {
  const std::string text = fixtureText("ec-root.crt");
  PemDecoder first, second;
  convertCert(first, text);
  convertCert(first, text);
  EXPECT_EQ(convertCert(second, text).der, plainDer(PemItem::kCertificate, text));
  EXPECT_EQ(first.certCacheStats().hits, 1u);
  EXPECT_EQ(second.certCacheStats().hits, 0u);
  EXPECT_EQ(second.certCacheStats().misses, 1u);

  // A decoder moved into another keeps its cache.
  PemDecoder moved(std::move(first));
  convertCert(moved, text);
  EXPECT_EQ(moved.certCacheStats().hits, 2u);
}

// ---------------------------------------------------------------------------
// Decoders on threads: each thread its own, all at once.

TEST(PemDecoderThreads, DecodersOnThreadsAtOnceGiveThePlainBytes) {
  std::vector<std::pair<PemItem, std::string>> items = documentItems(fixtureText("carecord/keyboxgen.xml"));
  items.emplace_back(PemItem::kRsaKey, fixtureText("carecord/rsa-pkcs8.pem"));  // the plain way, on threads too
  items.emplace_back(PemItem::kCertificate, editElements(fixtureText("rsa-device.crt"), [](Der& c) {
                       keyInfoOf(c).length = Der::Length::kIndefinite;
                     }));
  std::vector<std::vector<uint8_t>> plain;
  for (const auto& [item, text] : items) plain.push_back(plainDer(item, text));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      PemDecoder decoder;
      auto slot = std::make_unique<DerSlot>();
      std::string reason;
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < items.size(); ++i) {
          const auto& [item, text] = items[i];
          const bool ok = item == PemItem::kCertificate
                              ? decoder.certificateToDer(bytesOf(text), text.size(), slot.get(), &reason)
                              : decoder.privateKeyToDer(item, bytesOf(text), text.size(), slot.get(), &reason);
          if (!ok || slotBytes(*slot) != plain[i]) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qx

