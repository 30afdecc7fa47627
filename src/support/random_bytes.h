// Bytes from the system's random source, for what must not be guessed in
// advance: a hash table's key, a temporary file's name.
#ifndef QX_SUPPORT_RANDOM_BYTES_H_
#define QX_SUPPORT_RANDOM_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace qx {

/// Fills out[0, len) (len at most 256) from getrandom without blocking;
/// where the system has no random source yet (early at boot), from the
/// clock and the process, which an outsider cannot know in advance either.
/// Not for keys that protect data: the run key comes from /dev/urandom and
/// fails the run when it cannot be read.
void randomBytes(uint8_t* out, size_t len);

}  // namespace qx

#endif  // QX_SUPPORT_RANDOM_BYTES_H_
