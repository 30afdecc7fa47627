// The packer and qxinspect judge keys and chains alike, end to end: every
// key form of the table gets one verdict from `qxpacker --strict`, from
// qxinspect and from the library; a chain whose signature, dates or root
// are wrong is refused by the one and failed by the other.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ec.h>
#include <openssl/sha.h>

#include <ctime>
#include <string>
#include <vector>

#include "key_forms.h"
#include "support/key_check.h"
#include "testutil.h"

namespace qx {
namespace {

using test::KeyForm;
using test::TestKey;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// A data file of one keybox "dev" with these two keys.
std::string writeDataFile(const std::string& name, const TestKey& rsa, const TestKey& ec) {
  test::writeFile(name, test::dataFileXml(1, {test::keyboxXml("dev", rsa, ec)}));
  return name;
}

test::ProcessResult pack(std::vector<std::string> args) {
  args.insert(args.begin(), test::packerPath());
  return test::runProcess(args);
}

test::ProcessResult inspect(std::vector<std::string> args) {
  args.insert(args.begin(), QX_INSPECT_PATH);
  return test::runProcess(args);
}

/// The DER the packer writes for a key's PEM: the legacy reader's key
/// encoded again, the record's definition. Empty when it does not decode.
std::vector<uint8_t> writtenDer(const KeyForm& form) {
  const std::string pem = test::traditionalPem(form);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  unsigned char* out = nullptr;
  int len = -1;
  if (form.alg == "rsa") {
    RSA* rsa = PEM_read_bio_RSAPrivateKey(bio, nullptr, nullptr, nullptr);
    if (rsa != nullptr) len = i2d_RSAPrivateKey(rsa, &out);
    RSA_free(rsa);
  } else {
    EC_KEY* ec = PEM_read_bio_ECPrivateKey(bio, nullptr, nullptr, nullptr);
    if (ec != nullptr) len = i2d_ECPrivateKey(ec, &out);
    EC_KEY_free(ec);
  }
  BIO_free(bio);
  std::vector<uint8_t> der;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  return der;
}

TestKey keyOf(const KeyForm& form) {
  const TestKey& test = form.alg == "rsa" ? test::rsaTestKey() : test::ecTestKey();
  TestKey key{test::traditionalPem(form), test.certPems};
  if (!form.testKeysPublicHalf && !writtenDer(form).empty()) key.certPems = test::chainFor(form);
  return key;
}

// The rule the line holds both tools to: what `qxpacker --strict` writes,
// qxinspect passes; what qxinspect would fail, `qxpacker --strict` refuses,
// naming the library's reason; and qxinspect --thorough says what the
// library says of the key the packer wrote (by default, primality aside).
TEST(TrustTest, EveryKeyFormGetsOneVerdictFromBothToolsAndTheLibrary) {
  for (const KeyForm& form : test::keyForms()) {
    SCOPED_TRACE(form.name);
    test::ScopedTempDir dir;
    const TestKey key = keyOf(form);
    const bool rsa = form.alg == "rsa";
    const std::string file = writeDataFile("batch.xml", rsa ? key : test::rsaTestKey(), rsa ? test::ecTestKey() : key);
    const std::vector<uint8_t> der = writtenDer(form);

    const test::ProcessResult strict = pack({"-q", "--check", "--strict", file});
    const bool refused = contains(strict.err, "Error: keybox \"dev\" skipped");
    EXPECT_EQ(refused, strict.status != 0) << strict.err;
    if (der.empty()) {  // the packer's own reader refuses it in any run
      EXPECT_TRUE(refused) << strict.err;
      continue;
    }
    std::string libraryReason;
    const bool library = checkPrivateKeyByLibrary(rsa ? KeyKind::kRsa : KeyKind::kEc, der.data(), der.size(),
                                                  &libraryReason);
    const bool byDefault = library || isPrimalityReason(libraryReason);
    const std::string alg = rsa ? "rsa" : "ecdsa";
    EXPECT_EQ(refused, !byDefault) << strict.err;
    if (!byDefault) {
      EXPECT_TRUE(contains(strict.err, alg + " key fails the key check: " + libraryReason)) << strict.err;
    }

    // Written with the warning, so that qxinspect can be asked of it.
    const test::ProcessResult written = pack({"-q", file});
    ASSERT_TRUE(test::fileExists("out/dev.kdb")) << written.err;
    EXPECT_EQ(contains(written.err, "key fails the key check"), !byDefault) << written.err;
    const test::ProcessResult plain = inspect({"-q", "out/dev.kdb"});
    const test::ProcessResult thorough = inspect({"-q", "--thorough", "out/dev.kdb"});
    EXPECT_EQ(plain.status, byDefault ? 0 : 1) << plain.out << plain.err;
    EXPECT_EQ(thorough.status, library ? 0 : 1) << thorough.out << thorough.err;
    if (!library) {
      EXPECT_TRUE(contains(thorough.out, (rsa ? "rsa" : "ec") + std::string(".key"))) << thorough.out;
    }
  }
}

// What each unusual form the packer takes becomes: written in the one form
// its encoder writes, which qxinspect passes, or refused with the reason.
TEST(TrustTest, UnusualKeyFormsArePackedOrRefusedWithTheirReason) {
  struct Case {
    const char* form;
    bool strictWrites;
    const char* thoroughFinds;  // "" passes
  } cases[] = {
      {"rsa three primes", true, ""},
      {"rsa indefinite length", true, ""},
      {"rsa trailing bytes", true, ""},
      {"ec trailing bytes", true, ""},
      {"ec SM2", false, ""},  // the legacy EC reader takes no SM2 key: refused in every run
      {"rsa composite p", true, "p not prime"},
      {"rsa qInv + p", false, "iqmp not inverse of q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    test::ScopedTempDir dir;
    const KeyForm& form = test::keyForm(c.form);
    const TestKey key = keyOf(form);
    const bool rsa = form.alg == "rsa";
    const std::string file = writeDataFile("batch.xml", rsa ? key : test::rsaTestKey(), rsa ? test::ecTestKey() : key);
    const test::ProcessResult strict = pack({"-q", "--strict", file});
    EXPECT_EQ(test::fileExists("out/dev.kdb"), c.strictWrites) << strict.err;
    if (!c.strictWrites) continue;
    EXPECT_EQ(inspect({"-q", "out/dev.kdb"}).status, 0);
    const test::ProcessResult thorough = inspect({"--thorough", "out/dev.kdb"});
    EXPECT_EQ(thorough.status, c.thoroughFinds[0] == '\0' ? 0 : 1);
    EXPECT_TRUE(contains(thorough.out, c.thoroughFinds)) << thorough.out;
  }
}

/// A date as the messages write it, days from now, at the second the chain
/// was made (the two may differ by the second it takes).
std::string daysFromNow(long days) {
  const std::time_t t = std::time(nullptr) + days * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A chain that is wrong in one way: refused by `qxpacker --check --strict`
// with the warning's text, and, written without --strict, failed by
// qxinspect under the check's name.
TEST(TrustTest, ChainsAreVerifiedDatedAndRooted) {
  const KeyForm& valid = test::keyForm("rsa valid");
  test::ChainOptions flipped, expired, early, foreign;
  flipped.flipDeviceSignatureBit = true;
  expired.deviceNotBeforeDays = -30;
  expired.deviceNotAfterDays = -10;
  early.deviceNotBeforeDays = 10;
  foreign.rootName = "qx some other root";
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::vector<std::string> trust;  // extra arguments of both tools
    std::string warning;             // "": passes
    std::string check;               // qxinspect's failure
  } cases[] = {
      {"sound", test::chainFor(valid), {}, "", ""},
      {"sound, its root trusted", test::chainFor(valid), {"--trust", "roots.pem"}, "", ""},
      {"sound, signed by a trusted root",
       {test::chainFor(valid)[0]},
       {"--trust=roots.pem"},
       "",
       ""},
      {"a flipped signature bit", test::chainFor(valid, flipped), {},
       "rsa certificate 0's signature does not verify with certificate 1's key", "rsa.issuer"},
      {"a root outside the trusted ones", test::chainFor(valid, foreign), {"--trust", "roots.pem"},
       "rsa chain does not lead to a trusted root", "rsa.trust"},
      {"expired", test::chainFor(valid, expired), {}, "rsa certificate 0 expired on " + daysFromNow(-10),
       "rsa.validity"},
      {"not yet valid", test::chainFor(valid, early), {}, "rsa certificate 0 is not valid before " + daysFromNow(10),
       "rsa.validity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    test::writeFile("roots.pem", test::rootPem() + test::ecTestKey().certPems.back());
    const std::string file = writeDataFile("batch.xml", {test::rsaTestKey().keyPem, c.chain}, test::ecTestKey());
    std::vector<std::string> args = {"-q", "--check", "--strict"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    args.push_back(file);
    const test::ProcessResult strict = pack(args);
    EXPECT_EQ(strict.status, c.warning.empty() ? 0 : 1) << strict.err;
    if (!c.warning.empty()) {
      EXPECT_TRUE(contains(strict.err, "skipped: " + c.warning)) << strict.err;
    }

    args = {"-q"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    args.push_back(file);
    const test::ProcessResult written = pack(args);
    ASSERT_TRUE(test::fileExists("out/dev.kdb")) << written.err;
    // A run that neither checks, nor is strict, nor has roots to lead to does
    // not verify the signatures.
    const bool verified = c.check != "rsa.issuer" || !c.trust.empty();
    if (!c.warning.empty()) {
      EXPECT_EQ(contains(written.err, "Warning: keybox \"dev\" " + c.warning), verified) << written.err;
    }
    args = {"out/dev.kdb"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    const test::ProcessResult inspected = inspect(args);
    EXPECT_EQ(inspected.status, c.check.empty() ? 0 : 1) << inspected.out;
    EXPECT_TRUE(contains(inspected.out, c.check.empty() ? ": ok" : "FAILED: " + c.check)) << inspected.out;
  }
}

// A key file checked long after it was made: its dates judged at another
// time, or not at all.
TEST(TrustTest, QxinspectJudgesTheDatesAtAnotherTimeOrNotAtAll) {
  test::ScopedTempDir dir;
  test::ChainOptions expired;
  expired.deviceNotBeforeDays = -30;
  expired.deviceNotAfterDays = -10;
  const std::string file = writeDataFile(
      "batch.xml", {test::rsaTestKey().keyPem, test::chainFor(test::keyForm("rsa valid"), expired)}, test::ecTestKey());
  ASSERT_EQ(pack({"-q", file}).status, 0);
  EXPECT_EQ(inspect({"-q", "out/dev.kdb"}).status, 1);
  EXPECT_EQ(inspect({"-q", "--no-dates", "out/dev.kdb"}).status, 0);
  EXPECT_EQ(inspect({"-q", "--at", daysFromNow(-12), "out/dev.kdb"}).status, 0);
  EXPECT_EQ(inspect({"-q", "--at=" + daysFromNow(-12) + "T12:00:00Z", "out/dev.kdb"}).status, 0);
  EXPECT_EQ(inspect({"-q", "--at", daysFromNow(-5), "out/dev.kdb"}).status, 1);
  for (const char* bad : {"yesterday", "2026-13-01", "2026-02-30", "2026-01-01T25:00:00Z", ""}) {
    const test::ProcessResult refused = inspect({"--at", bad, "out/dev.kdb"});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_TRUE(contains(refused.err, "--at")) << refused.err;
  }
}

// The line's workflow end to end: a clean check, the run with its report,
// and qxinspect against that report, every chain held to the line's roots;
// the report's closing object names the bundle with the SHA-256 of its bytes.
TEST(TrustTest, TheLineWorkflowRunsCleanAndTheReportNamesTheRoots) {
  test::ScopedTempDir dir;
  const std::string roots = test::rsaTestKey().certPems.back() + test::ecTestKey().certPems.back();
  test::writeFile("roots.pem", roots);
  const std::string file = writeDataFile("batch.xml", test::rsaTestKey(), test::ecTestKey());
  EXPECT_EQ(pack({"-q", "--check", "--strict", "--trust", "roots.pem", file}).status, 0);
  const test::ProcessResult packed = pack({"-q", "--strict", "--trust", "roots.pem", "--report", "run.jsonl", file});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const test::ProcessResult inspected = inspect({"-q", "--trust", "roots.pem", "--report", "run.jsonl", "out"});
  EXPECT_EQ(inspected.status, 0) << inspected.out << inspected.err;
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(roots.data()), roots.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  EXPECT_TRUE(contains(test::readFile("run.jsonl"), "\"trust\":{\"file\":\"roots.pem\",\"sha256\":\"" + hex + "\"}"))
      << test::readFile("run.jsonl");
}

// A bundle that cannot be used stops either tool before anything is packed
// or checked.
TEST(TrustTest, AnUnusableBundleIsACommandLineError) {
  test::ScopedTempDir dir;
  const std::string file = writeDataFile("batch.xml", test::rsaTestKey(), test::ecTestKey());
  test::writeFile("empty.pem", "no certificate here\n");
  for (const char* bundle : {"missing.pem", "empty.pem", "."}) {
    SCOPED_TRACE(bundle);
    const test::ProcessResult packed = pack({"-q", "--trust", bundle, file});
    EXPECT_NE(packed.status, 0);
    EXPECT_TRUE(contains(packed.err, "Error: cannot use the trusted roots " + std::string(bundle) + ": ")) << packed.err;
    EXPECT_FALSE(test::fileExists("out/dev.kdb"));
    const test::ProcessResult inspected = inspect({"--trust", bundle, "batch.xml"});
    EXPECT_EQ(inspected.status, 2);
    EXPECT_TRUE(contains(inspected.err, "qxinspect: cannot use the trusted roots " + std::string(bundle) + ": "))
        << inspected.err;
  }
}

}  // namespace
}  // namespace qx
