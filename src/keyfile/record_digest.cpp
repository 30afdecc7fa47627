/*
 * Computes SHA-256 through OpenSSL's EVP calls, each step running only if the one before it
 * succeeded.
 */
#include "keyfile/record_digest.h"

namespace qx {

RecordDigest::RecordDigest() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}

// Initialising again resets the context, so a digest that failed midway does not spoil the next.
bool RecordDigest::sha256(const uint8_t* data, size_t len, uint8_t out[kSha256Size]) {
  unsigned int size = 0;
  return ready() && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx_.get(), data, len) == 1 && EVP_DigestFinal_ex(ctx_.get(), out, &size) == 1 &&
         size == kSha256Size;
}

}  // namespace qx
