// The record cipher (AES-128, each block on its own) and the RC4 stream
// cipher.
#ifndef QX_CIPHERS_H_
#define QX_CIPHERS_H_

#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr size_t RECORD_CIPHER_SIZE = 55488;   // bytes every aes_* call processes

/// Enciphers exactly RECORD_CIPHER_SIZE bytes from `in` to `out` (which may
/// be the same buffer) with AES-128 under the 16-byte `key`, block by block
/// in electronic codebook mode. Returns 1 on success, 0 on failure; a null
/// argument returns 0 and leaves `out` untouched.
int32_t aes_encrypt(const uint8_t* in, const uint8_t* key, uint8_t* out);

/// Undoes aes_encrypt under the same key; results as aes_encrypt.
int32_t aes_decrypt(const uint8_t* in, const uint8_t* key, uint8_t* out);

/// The key of RC4, the same for every call; all zero until a caller sets it.
extern uint8_t rc4key[16];

/// Enciphers or deciphers `length` bytes of `data` in place with RC4 under
/// rc4key. Every call starts the keystream afresh.
void RC4(uint8_t* data, uint32_t length);

}  // namespace qx

#endif  // QX_CIPHERS_H_
