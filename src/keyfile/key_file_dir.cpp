/*
 * Opens or makes the output directory and reports on it: the path line is added before the
 * attempt, a mkdir failure after it.
 */
#include "keyfile/key_file_dir.h"

#include "keyfile/key_file_outcome.h"

namespace qx {

namespace {

/// Reports a directory the walk could not make, as perror does.
void addMkdirError(Printout* out, const DirWalk& walk) {
  if (!walk.mkdirError.empty()) out->add(Stream::kStderr, walk.mkdirError);
}

}  // namespace

int openKeyFileDir(OutDir& dir, OutDirLock* lock, OutDirFacts* facts, bool check, Printout* out, DirWalk* walk) {
  addDirLine(out, dir.name().c_str());
  const int fd = dir.open(check, walk);
  addMkdirError(out, *walk);
  if (fd >= 0) {
    if (lock != nullptr) lock->hold(fd);
    if (facts != nullptr) facts->setMade(true);
  }
  return fd;
}

int32_t makeDir(const char* path, Printout* out, FileSystem& fs) {
  addDirLine(out, path);
  const DirWalk walk = walkDir(fs, path, true);
  if (walk.fd >= 0) fs.close(walk.fd);
  addMkdirError(out, walk);
  // Judged by mkdirError, not fd: a check that would make the directory has fd -1 and still gives
  // 0.
  return walk.mkdirError.empty() ? 0 : -1;
}

}  // namespace qx
