// How many files a process may still open, so that work in flight can be
// kept within it.
#ifndef QX_SUPPORT_DESCRIPTORS_H_
#define QX_SUPPORT_DESCRIPTORS_H_

#include <cerrno>
#include <cstddef>

namespace qx {

/// Raises the soft limit on open descriptors to the hard one, so that a low
/// default does not hold back a run that the caller allows more. Returns
/// false when the system refused (the limit stays as it was, which the
/// budget below allows for).
bool raiseDescriptorLimit();

/// Descriptors the process may still open under its soft limit: the limit
/// less those open now. Counted in /proc/self/fd; where that cannot be read,
/// every descriptor below the lowest free one, plus a margin, counts as
/// open. SIZE_MAX when there is no limit.
size_t descriptorsFree();

/// Whether err says that a resource of the system ran out (descriptors,
/// disk space, quota) rather than that something is wrong with the file:
/// a step that met it may succeed once work in flight has let go.
inline bool isResourceError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOSPC || err == EDQUOT;
}

}  // namespace qx

#endif  // QX_SUPPORT_DESCRIPTORS_H_
