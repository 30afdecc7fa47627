// Opening a directory path one component at a time, by descriptor.
#ifndef QX_KEYFILE_DIR_WALK_H_
#define QX_KEYFILE_DIR_WALK_H_

#include <string>

#include "keyfile/file_system.h"

namespace qx {

/// What walking a directory path gave: the directory, or why there is none.
struct DirWalk {
  int fd = -1;  ///< O_PATH descriptor of the directory, the caller's to close; -1 when none
  /// Why there is none: the errno a file made in the directory would meet
  /// (ENOENT for one that is missing, ENOTDIR below a file, ELOOP for a
  /// refused link). 0 when fd is open, or when it would be made.
  int err = 0;
  /// Missing, and the file system answered that mkdir would make it
  /// (kWouldBeMade: a file system that makes nothing, as --check's).
  bool wouldMake = false;
  /// When a mkdir failed (or, by the file system's answer, would): perror's report, as
  /// "mkdir error %s\n: <the system's text>\n".
  std::string mkdirError;
  /// When a component is a symbolic link owned by another user than the
  /// runner and root: the path up to it, as the caller named the directory.
  std::string foreignLink;
};

/// Opens the directory path (relative to the working directory unless it
/// starts with '/') by walking its components with openat and O_NOFOLLOW,
/// so that what each name is gets looked at before it is gone through. A
/// component that is a symbolic link is followed only when the runner
/// (geteuid) or root owns it, its target walked the same way (never made);
/// another user's link is refused, since whoever owns a link decides where
/// it leads. With make, a missing component is made (mkdirat, mode 0755);
/// where fs answers that it would be (kWouldBeMade), the walk ends there
/// with wouldMake. Every call goes through fs.
DirWalk walkDir(FileSystem& fs, const std::string& path, bool make);

}  // namespace qx

#endif  // QX_KEYFILE_DIR_WALK_H_
