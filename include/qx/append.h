// Cursor-based writers for packed little-endian records. They check no room:
// the caller sizes the buffer.
#ifndef QX_APPEND_H_
#define QX_APPEND_H_

#include <cstddef>
#include <cstdint>

namespace qx {

/// Copies `length` bytes from `source` to `cursor` and returns the cursor
/// moved on by `length`. A null source copies nothing but still moves the
/// cursor, leaving the bytes it steps over as they were.
uint8_t* append_to_buf(uint8_t* cursor, const void* source, size_t length);

/// Writes `value` as 4 little-endian bytes and returns the cursor moved on
/// by 4.
uint8_t* append_uint32_to_buf(uint8_t* cursor, uint32_t value);

/// Writes `length` as append_uint32_to_buf does, then the bytes as
/// append_to_buf does; returns the cursor moved on by 4 + `length`.
uint8_t* append_sized_buf_to_buf(uint8_t* cursor, const void* source, uint32_t length);

}  // namespace qx

#endif  // QX_APPEND_H_
