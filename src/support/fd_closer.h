// A descriptor closed when its scope ends.
#ifndef QX_SUPPORT_FD_CLOSER_H_
#define QX_SUPPORT_FD_CLOSER_H_

#include <unistd.h>

namespace qx {

/// Closes fd when it goes, for a descriptor only read from, whose close
/// has nothing to report.
struct FdCloser {
  explicit FdCloser(int descriptor) : fd(descriptor) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() { close(fd); }

  int fd;
};

}  // namespace qx

#endif  // QX_SUPPORT_FD_CLOSER_H_
