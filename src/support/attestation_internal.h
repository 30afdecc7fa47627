// The attestation request serialisers behind the public operations of
// qx/attestation.h. Internal to the support library and its tests.
#ifndef QX_SUPPORT_ATTESTATION_INTERNAL_H_
#define QX_SUPPORT_ATTESTATION_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace qx {

/// The in-memory description of one attestation request: the caller's
/// algorithm identifier, carried unchanged, and the key or certificate bytes.
/// Serialised as `algorithm`, `len`, then the `len` bytes of `data`.
struct AttestationData {
  uint32_t algorithm;
  uint32_t len;
  const uint8_t* data;
};

/// The in-memory description of a plain byte buffer, serialised as `len`
/// followed by the `len` bytes of `data`.
struct RawBuffer {
  uint32_t len;
  const uint8_t* data;
};

/// Largest `len` whose serialised sizes still fit in 32 bits.
inline constexpr uint32_t kMaxAttestationDataLen = 0xFFFFFFFFu - 8;
inline constexpr uint32_t kMaxRawBufferLen = 0xFFFFFFFFu - 4;

/// The allocator of the serialisers, std::malloc unless a test swaps it to
/// reach the out-of-memory path. Whatever it returns must be released by
/// std::free.
extern void* (*serializer_malloc)(size_t size);

/// Serialises `request` into a new buffer of 8 + len bytes, stored in `*out`
/// with its size in `*outLen`; the caller releases it with free. Returns 0,
/// or -1 after printing "ERR_INVALID_ARGS" (a null pointer, null data with a
/// non-zero length, or a length beyond kMaxAttestationDataLen; nothing is
/// written) or "ERR_NO_MEMORY" (`*out` null, `*outLen` the size asked for).
int32_t km_attestation_data_serialize(const AttestationData* request, uint8_t** out,
                                      uint32_t* outLen);

/// As km_attestation_data_serialize, for the 4 + len byte form of a plain
/// buffer; the length bound is kMaxRawBufferLen.
int32_t km_raw_buffer_serialize(const RawBuffer* buffer, uint8_t** out, uint32_t* outLen);

/// Serialises the request for `data`, `len` and `algorithm`, prints
/// "failed (%d) to serialize request\n" on a failure, releases the buffer and
/// returns the serialiser's status. There is no transport, so `command`
/// reaches neither the request nor the result.
int32_t trusty_send_attestation_data(uint32_t command, const uint8_t* data, uint32_t len,
                                     uint32_t algorithm);

}  // namespace qx

#endif  // QX_SUPPORT_ATTESTATION_INTERNAL_H_
