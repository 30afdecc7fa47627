// The append helpers: a cursor that moves forward over a caller's buffer.
#include "qx/append.h"

#include <cstring>

#include "support/endian.h"

namespace qx {

// A null cursor stays null and nothing is written: there is no buffer to
// step through, and moving a null pointer is undefined.
uint8_t* append_to_buf(uint8_t* cursor, const void* source, size_t length) {
  if (cursor == nullptr)
    return nullptr;
  if (source != nullptr && length != 0)
    std::memcpy(cursor, source, length);
  return cursor + length;
}

uint8_t* append_uint32_to_buf(uint8_t* cursor, uint32_t value) {
  if (cursor == nullptr)
    return nullptr;
  storeLe32(cursor, value);
  return cursor + 4;
}

uint8_t* append_sized_buf_to_buf(uint8_t* cursor, const void* source, uint32_t length) {
  return append_to_buf(append_uint32_to_buf(cursor, length), source, length);
}

}  // namespace qx
