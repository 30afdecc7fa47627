#include "inspect/key_decoder.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>

#include "support/out_of_memory.h"

namespace qx {

PkeyPtr KeyDecoder::decode(OSSL_LIB_CTX* libctx, const uint8_t* der, size_t len) {
  // A context made while the library could not allocate may lack some of its
  // decoders: it serves this key and is made again for the next.
  const uint64_t failures = opensslAllocationFailures();
  if (!ctx_) {
    ctx_.reset(OSSL_DECODER_CTX_new_for_pkey(&out_, "DER", "type-specific", type_, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                             libctx, nullptr));
  }
  if (!ctx_) return nullptr;
  const unsigned char* p = der;
  size_t left = len;
  const int decoded = OSSL_DECODER_from_data(ctx_.get(), &p, &left);
  PkeyPtr key(out_);
  out_ = nullptr;
  if (opensslAllocationFailures() != failures) ctx_.reset();
  if (decoded != 1 || left != 0 || !key || !EVP_PKEY_is_a(key.get(), type_)) return nullptr;
  return key;
}

}  // namespace qx
