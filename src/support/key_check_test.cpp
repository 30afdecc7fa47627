#include "support/key_check.h"

#include <gtest/gtest.h>

#include <string>

#include "key_forms.h"

namespace qx {
namespace {

using test::KeyForm;
using test::keyForms;

KeyKind kindOf(const KeyForm& form) { return form.alg == "rsa" ? KeyKind::kRsa : KeyKind::kEc; }

struct Verdict {
  bool passed;
  std::string reason;
};

Verdict run(const KeyForm& form, bool byLibrary, KeyCheckDepth depth = KeyCheckDepth::kAllButPrimality) {
  std::string reason;
  const bool passed = byLibrary ? checkPrivateKeyByLibrary(kindOf(form), form.der.data(), form.der.size(), &reason)
                                : checkPrivateKey(kindOf(form), form.der.data(), form.der.size(), depth, &reason);
  return {passed, passed ? "" : reason};
}

// The check's verdict is the library's on every key of the table; the one
// difference the default depth may make is a failure that only the
// primality steps give.
TEST(KeyCheckTest, GivesTheLibrarysVerdictOnEveryForm) {
  for (const KeyForm& form : keyForms()) {
    const Verdict library = run(form, true);
    const Verdict full = run(form, false, KeyCheckDepth::kFull);
    EXPECT_EQ(full.passed, library.passed) << form.name;
    EXPECT_EQ(full.reason, library.reason) << form.name;
    const Verdict fast = run(form, false);
    if (!library.passed && isPrimalityReason(library.reason)) {
      EXPECT_FALSE(fast.passed && isPrimalityReason(fast.reason)) << form.name;
      continue;
    }
    EXPECT_EQ(fast.passed, library.passed) << form.name << ": " << fast.reason << " / " << library.reason;
    EXPECT_EQ(fast.reason, library.reason) << form.name;
  }
}

// What the library says of the keys that matter most, so that the table
// above cannot pass by both sides going wrong together.
TEST(KeyCheckTest, NamesTheLibrarysReason) {
  struct Case {
    const char* name;
    const char* library;  // the library's reason; "" passes
    const char* fast;     // the default depth's
  } cases[] = {
      {"rsa valid", "", ""},
      {"rsa qInv + p", "iqmp not inverse of q", "iqmp not inverse of q"},
      {"rsa e = 1", "bad e value", "bad e value"},
      {"rsa dP wrong", "dmp1 not congruent to d", "dmp1 not congruent to d"},
      {"rsa composite p", "p not prime", ""},
      {"rsa three primes", "", ""},
      {"rsa trailing bytes", "does not decode", "does not decode"},
      {"ec valid", "", ""},
      {"ec scalar 0", "invalid private key", "invalid private key"},
      {"ec scalar = order", "invalid private key", "invalid private key"},
      {"ec pair mismatch", "invalid private key", "invalid private key"},
      {"ec point at infinity", "point at infinity", "point at infinity"},
      {"ec SM2", "", ""},
  };
  for (const Case& c : cases) {
    const KeyForm& form = test::keyForm(c.name);
    EXPECT_EQ(run(form, true).reason, c.library) << c.name;
    EXPECT_EQ(run(form, false).reason, c.fast) << c.name;
  }
}

TEST(KeyCheckTest, RefusesWhatDoesNotDecode) {
  const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  for (KeyKind kind : {KeyKind::kRsa, KeyKind::kEc}) {
    for (KeyCheckDepth depth : {KeyCheckDepth::kAllButPrimality, KeyCheckDepth::kFull}) {
      std::string reason;
      EXPECT_FALSE(checkPrivateKey(kind, junk, sizeof junk, depth, &reason));
      EXPECT_EQ(reason, "does not decode");
      EXPECT_FALSE(checkPrivateKey(kind, nullptr, 0, depth, &reason));
    }
  }
}

}  // namespace
}  // namespace qx
