#ifndef QX_KEYFILE_RECORD_DIGEST_H_
#define QX_KEYFILE_RECORD_DIGEST_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keyfile/layout.h"
#include "support/ossl_ptr.h"

namespace qx {

/// SHA-256 for one thread, with the digest fetched once. The library's
/// one-shot SHA256() fetches the digest through the default library context
/// on every call, under that context's lock, which threads then queue for;
/// each worker owns one of these instead. No two threads share one.
class RecordDigest {
 public:
  RecordDigest();
  RecordDigest(const RecordDigest&) = delete;
  RecordDigest& operator=(const RecordDigest&) = delete;

  /// Whether the digest could be fetched; sha256 fails without it.
  bool ready() const { return md_ != nullptr && ctx_ != nullptr; }

  /// The SHA-256 of len bytes of data into out. False when the library fails.
  bool sha256(const uint8_t* data, size_t len, uint8_t out[kSha256Size]);

 private:
  std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>> md_;
  std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>> ctx_;
};

}  // namespace qx

#endif  // QX_KEYFILE_RECORD_DIGEST_H_
