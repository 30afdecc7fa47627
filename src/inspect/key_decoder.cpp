#include "inspect/key_decoder.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>

#include <climits>

#include "support/out_of_memory.h"

namespace qx {

namespace {

/// A memory BIO in libctx that reads as the one OSSL_DECODER_from_data makes
/// of its bytes (BIO_new_mem_buf): once written to, reading, BIO_tell,
/// BIO_seek and BIO_get_mem_data behave alike for both, and an empty one
/// reads 0 bytes without asking to be retried.
BioPtr newInput(OSSL_LIB_CTX* libctx) {
  BioPtr bio(BIO_new_ex(libctx, BIO_s_mem()));
  if (bio && BIO_set_mem_eof_return(bio.get(), 0) != 1) bio.reset();
  return bio;
}

/// Decodes der from the kept BIO input, as OSSL_DECODER_from_data would from
/// a BIO of its own: 1 and *left the bytes not read on success. -1 when the
/// BIO could not take the bytes (then the caller decodes the old way).
int decodeFrom(OSSL_DECODER_CTX* ctx, BIO* input, const uint8_t* der, size_t len, size_t* left) {
  if (len > static_cast<size_t>(INT_MAX) || BIO_reset(input) != 1 ||
      (len != 0 && BIO_write(input, der, static_cast<int>(len)) != static_cast<int>(len)))
    return -1;
  const int decoded = OSSL_DECODER_from_bio(ctx, input);
  if (decoded == 1) *left = static_cast<size_t>(BIO_get_mem_data(input, nullptr));
  BIO_reset(input);  // clears the key's bytes
  return decoded;
}

}  // namespace

PkeyPtr KeyDecoder::decode(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len) {
  // A context made while the library could not allocate may lack some of its
  // decoders: it serves this key and is made again for the next.
  const uint64_t failures = opensslAllocationFailures();
  if (!ctx_) {
    ctx_.reset(OSSL_DECODER_CTX_new_for_pkey(&out_, "DER", "type-specific", type_, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                             libctx, nullptr));
  }
  if (!ctx_) return nullptr;
  if (!input_) input_ = newInput(libctx);
  size_t left = len;
  int decoded = input_ ? decodeFrom(ctx_.get(), input_.get(), der, len, &left) : -1;
  if (decoded == -1) {
    const unsigned char* p = der;
    left = len;
    decoded = OSSL_DECODER_from_data(ctx_.get(), &p, &left);
  }
  PkeyPtr key(out_);
  out_ = nullptr;
  if (opensslAllocationFailures() != failures) reset();
  if (decoded != 1 || left != 0 || !key || !EVP_PKEY_is_a(key.get(), type_)) return nullptr;
  return key;
}

}  // namespace qx
