// The packer's one rendering of a system error number.
#ifndef QX_CLI_ERROR_TEXT_H_
#define QX_CLI_ERROR_TEXT_H_

#include <cerrno>
#include <cstring>

namespace qx {

/// The system's text for err; an error without a number (a stream's error
/// flag set by a short read) shows as an input/output error. Allocates
/// nothing.
inline const char* errnoText(int err) { return std::strerror(err != 0 ? err : EIO); }

}  // namespace qx

#endif  // QX_CLI_ERROR_TEXT_H_
