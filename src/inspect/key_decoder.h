// The decoder of private keys that qxinspect keeps from one file to the next.
#ifndef QX_INSPECT_KEY_DECODER_H_
#define QX_INSPECT_KEY_DECODER_H_

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "support/ossl_ptr.h"

namespace qx {

/// Decodes type-specific DER private keys of one type ("RSA" or "EC") in one
/// library context, with one decoder context made on the first key and used
/// for every later one: making it costs several times what decoding a key
/// does. The decoder holds no key between calls. One thread at a time; not
/// copied or moved, because the decoder context writes its key through a
/// pointer to a member.
class KeyDecoder {
 public:
  /// type must outlive the decoder (a string literal).
  explicit KeyDecoder(const char* type) : type_(type) {}
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;

  /// The key that der holds, using every byte and of this decoder's type;
  /// null when it is not one (or the library could not allocate).
  PkeyPtr decode(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len);

  /// Drops the decoder context: the next key makes a new one.
  void reset() { ctx_.reset(); }

 private:
  const char* type_;
  EVP_PKEY* out_ = nullptr;  // where the decoder context puts the key it decodes
  DecoderPtr ctx_;
};

}  // namespace qx

#endif  // QX_INSPECT_KEY_DECODER_H_
