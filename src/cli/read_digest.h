// The SHA-256 of a data file's bytes as the run reads them.
#ifndef QX_CLI_READ_DIGEST_H_
#define QX_CLI_READ_DIGEST_H_

#include <cstdint>
#include <cstdio>
#include <memory>

#include "keyfile/layout.h"

namespace qx {

/// The running SHA-256 and count of the bytes read through one data file's
/// stream: the run's report names each data file by the digest of what was
/// read, not of what a second read would find (a stream cannot be read
/// twice, and a file may change).
class ReadDigest {
 public:
  ReadDigest();
  ~ReadDigest();
  ReadDigest(const ReadDigest&) = delete;
  ReadDigest& operator=(const ReadDigest&) = delete;

  void update(const void* data, size_t size);
  /// The read begins again from the first byte.
  void restart();
  /// The read moved elsewhere: what it gives is no longer the file's bytes in order.
  void lose();
  /// The digest of everything read until now; false once the read moved
  /// elsewhere (lose). Throws std::bad_alloc, as the constructor does, when
  /// the library has no memory for it.
  bool digest(uint8_t out[kSha256Size]) const;
  uint64_t bytes() const { return bytes_; }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  uint64_t bytes_ = 0;
};

/// A stream reading fd (which it then owns and closes) that passes every
/// byte read through *digest, for the readers that take a FILE. Throws
/// std::bad_alloc (fd closed) when it cannot be made for want of memory.
std::FILE* openDigestedStream(int fd, std::shared_ptr<ReadDigest> digest);

}  // namespace qx

#endif  // QX_CLI_READ_DIGEST_H_
