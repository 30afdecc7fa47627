// Feeds arbitrary DER to the key check, as an RSA or an EC private key (the
// first input byte's low bit), and holds its verdict to the library's own
// (EVP_PKEY_check on the key the provider decoders read): the same verdict
// and the same reason, but where the library's first reason is one that
// only its primality proof gives, which the default check leaves out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "support/key_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const qx::KeyKind kind = (data[0] & 1) == 0 ? qx::KeyKind::kRsa : qx::KeyKind::kEc;
  const uint8_t* der = data + 1;
  const size_t len = size - 1;
  std::string fast, library;
  const bool fastPassed = qx::checkPrivateKey(kind, der, len, qx::KeyCheckDepth::kAllButPrimality, &fast);
  const bool libraryPassed = qx::checkPrivateKeyByLibrary(kind, der, len, &library);
  if (!libraryPassed && qx::isPrimalityReason(library)) return 0;
  if (fastPassed != libraryPassed)
    qx::fuzzFail("fuzz_key_check", std::string("verdicts differ: ") + (fastPassed ? "passed" : fast) + " / " +
                                       (libraryPassed ? "passed" : library));
  if (!fastPassed && fast != library) qx::fuzzFail("fuzz_key_check", "reasons differ: " + fast + " / " + library);
  return 0;
}
