// The directory key files go into: made, or found, and held for the run.
#ifndef QX_KEYFILE_KEY_FILE_DIR_H_
#define QX_KEYFILE_KEY_FILE_DIR_H_

#include <cstdint>

#include "keyfile/dir_walk.h"
#include "keyfile/file_system.h"
#include "keyfile/out_dir.h"
#include "keyfile/out_dir_facts.h"
#include "support/printout.h"

namespace qx {

/// Opens the run's directory dir for a key file, making what is missing,
/// after adding its "path = " line to *out (and, where a mkdir fails,
/// perror's report on standard error): its descriptor, or -1 (*walk says
/// why, and whether it would be made). Once it is there the run's lock is
/// held on it (lock) and the run knows it made (facts), each when not null.
/// check: a held directory is looked at, and walked to again when gone.
int openKeyFileDir(OutDir& dir, OutDirLock* lock, OutDirFacts* facts, bool check, Printout* out, DirWalk* walk);

/// Creates every missing directory along path (mode 0755), relative paths
/// below the working directory, after adding "path = <path>" to *out. 0 on
/// success, -1 (with the perror-style report on standard error in *out)
/// when a directory cannot be created. Made through fs: where it answers
/// that a directory would be made (--check's), a missing one counts as
/// made when its parent is writable (or is itself one to be made), else as
/// the failure mkdir would meet. Made by walking the components by
/// descriptor (walkDir): a link owned by another user than the runner and
/// root is never followed.
int32_t makeDir(const char* path, Printout* out, FileSystem& fs = realFileSystem());

}  // namespace qx

#endif  // QX_KEYFILE_KEY_FILE_DIR_H_
