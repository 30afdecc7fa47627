// Writes that finish however the system splits them.
#ifndef QX_SUPPORT_WRITE_ALL_H_
#define QX_SUPPORT_WRITE_ALL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qx {

/// Writes all of text at fd's position, retrying after a signal and after a
/// short write. 0, or the errno of the write that failed (EIO for one that
/// wrote nothing, so that it never loops forever).
int writeAll(int fd, std::string_view text);

/// The same with pwrite, at offset 0 of fd and on from there.
int pwriteAll(int fd, const uint8_t* data, size_t len);

}  // namespace qx

#endif  // QX_SUPPORT_WRITE_ALL_H_
