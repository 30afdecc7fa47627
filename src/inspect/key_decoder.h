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
/// does. The DER is handed to the decoder in a memory BIO that is also kept
/// (made in the key's library context): OSSL_DECODER_from_data makes one in
/// the default context for every key, and making or freeing a BIO there
/// takes a lock that every thread shares. The decoder holds no key between
/// calls, and the kept BIO is emptied (its bytes cleared) after each one.
/// One thread at a time; not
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

  /// Drops the decoder context and the BIO: the next key makes new ones.
  void reset() {
    ctx_.reset();
    input_.reset();
  }

 private:
  const char* type_;
  EVP_PKEY* out_ = nullptr;  // where the decoder context puts the key it decodes
  DecoderPtr ctx_;
  BioPtr input_;  // the memory BIO the DER is read from
};

}  // namespace qx

#endif  // QX_INSPECT_KEY_DECODER_H_
