// The record cipher over libcrypto's EVP interface, and our own RC4.
//
// RC4 is implemented here rather than taken from libcrypto, whose function of
// the same name lives outside namespace qx and takes a key schedule.
#include "qx/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "support/ossl_ptr.h"

namespace qx {

uint8_t rc4key[16] = {};

namespace {

using CipherPtr = std::unique_ptr<EVP_CIPHER, OsslFree<EVP_CIPHER_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OsslFree<EVP_CIPHER_CTX_free>>;

static_assert(RECORD_CIPHER_SIZE % 16 == 0, "ECB without padding needs whole blocks");

// Fetched once: an explicit fetch avoids the provider look-up that every
// initialisation with EVP_aes_128_ecb() would repeat, and still picks the
// processor's AES instructions where there are any.
const EVP_CIPHER* aes128Ecb() {
  static const CipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
  return cipher.get();
}

// Runs AES-128-ECB without padding over the record, `encrypt` choosing the
// direction. Nothing reaches `out` unless the cipher has been set up.
int32_t aesRecord(const uint8_t* in, const uint8_t* key, uint8_t* out, int encrypt) {
  if (in == nullptr || key == nullptr || out == nullptr)
    return 0;
  const EVP_CIPHER* cipher = aes128Ecb();
  if (cipher == nullptr)
    return 0;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return 0;
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(RECORD_CIPHER_SIZE)) != 1 ||
      static_cast<size_t>(written) != RECORD_CIPHER_SIZE)
    return 0;
  // With whole blocks and no padding the final step has nothing left to
  // write, but it is where libcrypto would report a partial block.
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1 || tail != 0)
    return 0;
  return 1;
}

}  // namespace

int32_t aes_encrypt(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  return aesRecord(in, key, out, 1);
}

int32_t aes_decrypt(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  return aesRecord(in, key, out, 0);
}

void RC4(uint8_t* data, uint32_t length) {
  if (data == nullptr)
    return;
  uint8_t s[256];
  for (uint32_t k = 0; k < 256; ++k)
    s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + rc4key[i % sizeof(rc4key)]);
    std::swap(s[i], s[j]);
  }
  uint8_t i = 0;
  j = 0;
  for (uint32_t p = 0; p < length; ++p) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    data[p] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  // The permutation is derived from the key; leave none of it on the stack.
  OPENSSL_cleanse(s, sizeof(s));
}

}  // namespace qx
