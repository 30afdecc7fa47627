// Bounded byte building and reading: what the key file's header and record,
// qxinspect and the DER checks use instead of raw cursors, so that no length
// read from a file or an encoding can take a read or a write past its buffer.
#ifndef QX_SUPPORT_BYTES_H_
#define QX_SUPPORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "support/endian.h"

namespace qx {

/// Appends to a buffer of fixed capacity that it does not own. Every add
/// checks the room left; the first one that does not fit writes nothing and
/// fails the builder for good, so that nothing ever lands past the buffer and
/// a caller whose adds could run out of room checks once, at its end (ok()).
/// The key file's header and record are built into buffers sized so that no
/// add can fail, and say so where they build. Multi-byte values go out
/// little-endian, as the key file has them.
class ByteBuilder {
 public:
  ByteBuilder(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  bool ok() const { return ok_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return buffer_; }

  bool addBytes(const void* bytes, size_t len) {
    if (!reserve(len)) return false;
    if (len != 0) std::memcpy(buffer_ + size_, bytes, len);
    size_ += len;
    return true;
  }
  bool addU8(uint8_t value) { return addBytes(&value, 1); }
  bool addU16Le(uint16_t value) {
    if (!reserve(2)) return false;
    storeLe16(buffer_ + size_, value);
    size_ += 2;
    return true;
  }
  bool addU32Le(uint32_t value) {
    if (!reserve(4)) return false;
    storeLe32(buffer_ + size_, value);
    size_ += 4;
    return true;
  }
  /// len zero bytes.
  bool addZeros(size_t len) {
    if (!reserve(len)) return false;
    std::memset(buffer_ + size_, 0, len);
    size_ += len;
    return true;
  }
  /// A 32-bit length, then that many bytes.
  bool addSized(const void* bytes, uint32_t len) {
    return reserve(size_t{4} + len) && addU32Le(len) && addBytes(bytes, len);
  }
  /// Overwrites a 32-bit value already added at offset.
  bool setU32LeAt(size_t offset, uint32_t value) {
    if (!ok_ || offset > size_ || size_ - offset < 4) return fail();
    storeLe32(buffer_ + offset, value);
    return true;
  }

 private:
  bool reserve(size_t len) { return ok_ && len <= capacity_ - size_ ? true : fail(); }
  bool fail() {
    ok_ = false;
    return false;
  }

  uint8_t* buffer_;
  size_t capacity_;
  size_t size_ = 0;
  bool ok_ = true;
};

/// Reads a byte range from the front. Every read checks the length left and
/// on failure takes nothing, so a reader never points outside its range.
/// DerReader (support/der.h) reads DER elements on top of it.
class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool startsWith(uint8_t byte) const { return size_ > 0 && data_[0] == byte; }
  bool sameAs(const uint8_t* bytes, size_t len) const {
    return size_ == len && (len == 0 || std::memcmp(data_, bytes, len) == 0);
  }
  bool operator==(const ByteReader& other) const { return other.sameAs(data_, size_); }

  bool skip(size_t len) {
    if (len > size_) return false;
    data_ += len;
    size_ -= len;
    return true;
  }
  /// The next len bytes as a reader of their own.
  bool readBytes(size_t len, ByteReader* out) {
    if (len > size_) return false;
    *out = ByteReader(data_, len);
    return skip(len);
  }
  bool readU32Le(uint32_t* value) {
    if (size_ < 4) return false;
    *value = loadLe32(data_);
    return skip(4);
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qx

#endif  // QX_SUPPORT_BYTES_H_
