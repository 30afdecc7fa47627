// Attestation request serialisers and the operations that build requests.
#include "qx/attestation.h"

#include <cstdio>
#include <cstdlib>

#include "qx/append.h"
#include "support/attestation_internal.h"

namespace qx {

void* (*serializer_malloc)(size_t size) = std::malloc;

namespace {

constexpr uint32_t kCommandSetAttestationKey = 0;
constexpr uint32_t kCommandAppendAttestationCertChain = 1;

// The checks both serialisers share. A null data pointer with a non-zero
// length is refused: the request would otherwise carry uninitialised heap
// bytes. The length bound keeps the 32-bit size from wrapping.
bool validArgs(const uint8_t* data, uint32_t len, uint32_t maxLen, uint8_t** out,
               uint32_t* outLen) {
  return out != nullptr && outLen != nullptr && (data != nullptr || len == 0) && len <= maxLen;
}

// Takes the buffer for a request of `size` bytes into `*out`, reporting an
// allocation failure.
bool allocateRequest(uint32_t size, uint8_t** out, uint32_t* outLen) {
  *outLen = size;
  *out = static_cast<uint8_t*>(serializer_malloc(size));
  if (*out == nullptr) {
    printf("ERR_NO_MEMORY");
    return false;
  }
  return true;
}

}  // namespace

int32_t km_attestation_data_serialize(const AttestationData* request, uint8_t** out,
                                      uint32_t* outLen) {
  if (request == nullptr ||
      !validArgs(request->data, request->len, kMaxAttestationDataLen, out, outLen)) {
    printf("ERR_INVALID_ARGS");
    return -1;
  }
  if (!allocateRequest(request->len + 8, out, outLen))
    return -1;
  uint8_t* cursor = append_uint32_to_buf(*out, request->algorithm);
  append_sized_buf_to_buf(cursor, request->data, request->len);
  return 0;
}

int32_t km_raw_buffer_serialize(const RawBuffer* buffer, uint8_t** out, uint32_t* outLen) {
  if (buffer == nullptr || !validArgs(buffer->data, buffer->len, kMaxRawBufferLen, out, outLen)) {
    printf("ERR_INVALID_ARGS");
    return -1;
  }
  if (!allocateRequest(buffer->len + 4, out, outLen))
    return -1;
  append_sized_buf_to_buf(*out, buffer->data, buffer->len);
  return 0;
}

int32_t trusty_send_attestation_data(uint32_t /*command*/, const uint8_t* data, uint32_t len,
                                     uint32_t algorithm) {
  AttestationData request = {algorithm, len, data};
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
  int32_t status = km_attestation_data_serialize(&request, &buffer, &size);
  if (status < 0)
    printf("failed (%d) to serialize request\n", status);
  std::free(buffer);
  return status;
}

int32_t trusty_set_attestation_key(const uint8_t* key, uint32_t len, uint32_t algorithm) {
  return trusty_send_attestation_data(kCommandSetAttestationKey, key, len, algorithm);
}

int32_t trusty_append_attestation_cert_chain(const uint8_t* cert, uint32_t len,
                                             uint32_t algorithm) {
  return trusty_send_attestation_data(kCommandAppendAttestationCertChain, cert, len, algorithm);
}

}  // namespace qx
