// The check of a private key, with the library's verdict.
#ifndef QX_SUPPORT_KEY_CHECK_H_
#define QX_SUPPORT_KEY_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

/// The kind of a type-specific DER private key: a PKCS#1 RSAPrivateKey or a
/// SEC 1 ECPrivateKey.
enum class KeyKind : uint8_t { kRsa, kEc };

/// How much of the library's check to run.
enum class KeyCheckDepth : uint8_t {
  /// Every step of EVP_PKEY_check but proving an RSA key's primes prime,
  /// which costs milliseconds a key: the check both tools make by default.
  kAllButPrimality,
  /// EVP_PKEY_check itself, primality included (qxinspect --thorough).
  kFull,
};

/// Whether the key that der holds is sound as OpenSSL's own check
/// (EVP_PKEY_check, what `openssl pkey -check` reports) finds it, primality
/// aside unless depth is kFull. False with *reason the library's text for the
/// first step that fails ("iqmp not inverse of q", "bad e value", "invalid
/// private key", ...), or "does not decode".
///
/// kAllButPrimality runs, for RSA, the library's own steps in its order on
/// the key d2i_RSAPrivateKey reads (the library's multi-prime check without
/// its BN_check_prime calls; a prime below 2 or even and above 2 still fails
/// as the library fails it), and for EC on the four named NIST prime curves
/// the library's EC_KEY_check_key, which makes the EC key manager's steps;
/// every other EC key (SM2, explicit parameters, other curves) goes to
/// checkPrivateKeyByLibrary. Never prints; leaves the library's error queue
/// empty. Throws std::bad_alloc when a failure came from a failed allocation
/// of the library's: that says nothing of the key.
bool checkPrivateKey(KeyKind kind, const uint8_t* der, size_t len, KeyCheckDepth depth, std::string* reason);

/// The reference: der decoded by the library's provider decoders in the
/// default context (every byte of it used) and EVP_PKEY_check run on the key;
/// *reason the first error the check queued.
bool checkPrivateKeyByLibrary(KeyKind kind, const uint8_t* der, size_t len, std::string* reason);

/// Whether a failure's reason is one that only the primality steps give
/// ("p not prime", "q not prime", "mp r not prime"): the one way the two
/// depths may differ.
bool isPrimalityReason(const std::string& reason);

}  // namespace qx

#endif  // QX_SUPPORT_KEY_CHECK_H_
