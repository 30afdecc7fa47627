// Attestation requests: a key or one certificate of a chain, serialised as
// the algorithm, the length and the bytes (all integers little-endian).
#ifndef QX_ATTESTATION_H_
#define QX_ATTESTATION_H_

#include <cstdint>

namespace qx {

/// Builds the request that carries the attestation key `key` of `len`
/// bytes for `algorithm`, and releases it. Returns 0, or -1 after printing
/// why the request could not be built.
int32_t trusty_set_attestation_key(const uint8_t* key, uint32_t len, uint32_t algorithm);

/// Builds the request that carries the certificate `cert` of `len` bytes of
/// the attestation chain for `algorithm`, and releases it. Results as
/// trusty_set_attestation_key.
int32_t trusty_append_attestation_cert_chain(const uint8_t* cert, uint32_t len, uint32_t algorithm);

}  // namespace qx

#endif  // QX_ATTESTATION_H_
