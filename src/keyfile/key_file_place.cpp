#include "keyfile/key_file_place.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "keyfile/layout.h"

namespace qx {

namespace {

/// The name that temp's directory knows path by: its last component, or the
/// whole path for a temporary made from the working directory.
const char* nameFor(const TemporaryKeyFile& temp, const char* path) {
  return temp.dirFd == AT_FDCWD ? path : nameInDir(path);
}

/// Ends the placing of a named temporary file with err, its step's result:
/// on 0 the name is the key file's and no temporary any more; else the
/// temporary file is removed (a termination signal may have removed it
/// first). Returns err.
int settleNamed(TemporaryKeyFile* temp, int err) {
  if (err == 0) {
    forgetTempKeyFile(temp);
    return 0;
  }
  if (temp->registry != nullptr) temp->registry->holdIfEnding();
  discardKeyFile(temp);
  return err;
}

/// Renames a named temporary file to path: 0, or the rename's errno with
/// the temporary file removed.
int placeNamed(TemporaryKeyFile* temp, const char* path) {
  return settleNamed(temp, temp->fs->renameAt(temp->dirFd, temp->path.c_str(), temp->dirFd, nameFor(*temp, path), 0));
}

/// Puts the anonymous file fd in place of the file that path names, path
/// being <dir>/<id>.kdb. A link never replaces a name; a rename does, in one
/// step, so the file takes a temporary name first.
int replaceWithAnonymous(int fd, TemporaryKeyFile* temp, const char* path) {
  const std::string_view id = deviceIdOfKeyFilePath(path);
  int err = 0;
  if (linkTempKeyFile(*temp->fs, temp->registry, temp->dirFd, id, fd, temp, &err) != 0) return err;
  return placeNamed(temp, path);
}

/// Renames a named temporary file to path unless path exists: 0, or the
/// errno (EEXIST for an existing name) with the temporary file removed.
int placeNamedNoReplace(TemporaryKeyFile* temp, const char* path) {
  FileSystem& fs = *temp->fs;
  const int dir = temp->dirFd;
  const char* const name = nameFor(*temp, path);
  int err = fs.renameAt(dir, temp->path.c_str(), dir, name, RENAME_NOREPLACE);
  if (err != 0) {
    // A file system without the flag: a link refuses an existing name too.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) err = fs.linkAt(dir, temp->path.c_str(), dir, name, 0);
    if (err == 0) fs.unlinkAt(dir, temp->path.c_str(), 0);
  }
  return settleNamed(temp, err);
}

/// Links an anonymous file to path: 0, or the errno of the step that
/// failed, with nothing placed. An existing name is replaced only when
/// replace is set, and never where finalNameError refuses it (*refusal, when
/// the writer did not look). A placed file's descriptor is left to be closed
/// away from the committer: the file systems that have anonymous files
/// report nothing at a close that fdatasync (with --sync) or the write did
/// not; one not placed is closed (or, where the name is taken and stays,
/// left the same way), and the file goes with it.
int placeAnonymous(TemporaryKeyFile* temp, const char* path, bool replace, int* refusal, bool* taken) {
  FileSystem& fs = *temp->fs;
  const int fd = std::exchange(temp->fd, -1);
  const char* const name = nameFor(*temp, path);
  int err = linkAnonymousFile(fs, fd, temp->dirFd, name, temp->linkByDescriptor);
  if (err == EEXIST) {
    *taken = true;
    if (!temp->nameChecked) *refusal = finalNameError(fs, temp->dirFd, name);
    if (*refusal == 0 && replace) err = replaceWithAnonymous(fd, temp, path);
  }
  if (err == 0 || err == EEXIST) {
    // Placed, or left for an existing key file that stays (--no-clobber):
    // either way nothing the committer has to wait for; a file left goes
    // with its descriptor, and its data is freed where that is closed.
    if (temp->retiredFd >= 0) fs.close(temp->retiredFd);
    temp->retiredFd = fd;
  } else {
    fs.close(fd);
  }
  return err;
}

/// A predicted key file's placing: nothing was made, so only whether its
/// name would refuse it. EEXIST where the name is taken and must not be
/// replaced, else 0.
int placePredicted(TemporaryKeyFile* temp, const char* path, bool replace) {
  temp->predicted = false;
  if (replace || temp->dirFd < 0) return 0;  // no directory yet: nothing in it
  struct stat st;
  return temp->fs->statAt(temp->dirFd, nameInDir(path), &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : 0;
}

}  // namespace

int32_t placeKeyFile(TemporaryKeyFile* temp, const char* path, Printout* out, bool replace, int* errOut,
                     bool* takenOut) {
  int refusal = 0;
  bool taken = false;
  const int err = temp->predicted ? placePredicted(temp, path, replace)
                  : temp->fd >= 0 ? placeAnonymous(temp, path, replace, &refusal, &taken)
                  : replace       ? placeNamed(temp, path)
                                  : placeNamedNoReplace(temp, path);
  if (takenOut != nullptr) *takenOut = taken || err == EEXIST;
  if (refusal != 0) {
    if (errOut != nullptr) *errOut = refusal;
    return 2;
  }
  if (errOut != nullptr) *errOut = err;
  if (err == EEXIST && !replace) return 1;
  if (err == 0) return 0;
  out->addf(Stream::kStdout, "%s cannot be wrote. (%d) \n", path, err);
  return -1;
}

void refuseKeyFileName(KeyFileOutcome* out, const std::string& outDir, int err) {
  out->printout.clear();
  out->printout.addf(Stream::kDiag, "file:%s\n", out->path);
  addDirLine(&out->printout, outDir.c_str());
  out->complete = false;
  std::memset(out->recordSha256, 0, sizeof out->recordSha256);
  failKeyFile(out, out->path, err);
}

void discardKeyFile(TemporaryKeyFile* temp) {
  FileSystem& fs = *temp->fs;
  if (temp->fd >= 0) fs.close(std::exchange(temp->fd, -1));
  closeRetiredFile(temp);
  if (temp->mayExist) fs.unlinkAt(temp->dirFd, temp->path.c_str(), 0);
  temp->predicted = false;
  forgetTempKeyFile(temp);
}

}  // namespace qx
