// Key file output: out/<DeviceID>.kdb, built in memory, written with one
// write loop to an anonymous file (or a named temporary one), and put in
// place under its name in one step.
#include "keyfile/writer.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "keyfile/durable.h"
#include "support/write_all.h"

namespace qx {

namespace {

/// The diagnostic line that names the output directory, as makeDir gives it
/// whether or not it has anything to make.
void addDirLine(Printout* out, const char* dir) { out->addf(Stream::kDiag, "path = %s\n", dir); }

/// Records that the key file at path was not written, for the reason err.
void fail(KeyFileOutcome* out, const char* path, int err) {
  char line[kKeyFilePathBytes + 64];
  std::snprintf(line, sizeof line, "%s cannot be wrote. (%d) \n", path, err);
  out->failure = line;
  out->error = err;
  out->printout.add(Stream::kStdout, out->failure);
}

/// The key file's own name in its directory: path's last component.
const char* nameInDir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

/// The name that temp's directory knows path by: its last component, or the
/// whole path for a temporary made from the working directory.
const char* nameFor(const TemporaryKeyFile& temp, const char* path) {
  return temp.dirFd == AT_FDCWD ? path : nameInDir(path);
}

/// Whether opening name in dirFd for writing would work, without opening it at all
/// (a watcher of written files must see nothing) and without creating or
/// changing a thing: 0, or the errno such an open would give. A name that
/// does not exist is fine (the key file is new), and so are a symbolic link
/// and a special file: the rename replaces them, never following or writing
/// through them.
/// *exists (when not null) tells whether the name was there to be replaced.
int finalNameError(int dirFd, const char* path, bool* exists = nullptr) {
  if (exists != nullptr) *exists = false;
  struct stat st;
  if (fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (exists != nullptr) *exists = true;
  if (!S_ISREG(st.st_mode)) return 0;
  // The kernel's own test of an open for writing: mode bits, ACLs, a
  // read-only file system, an immutable file. (The packer runs with its
  // real ids, so no AT_EACCESS, which older kernels leave to the library.)
  if (faccessat(dirFd, path, W_OK, 0) != 0) return errno == ENOENT ? 0 : errno;  // replaced meanwhile
  return 0;
}

/// Whether the run's key files are made as anonymous files, as far as it
/// is known before a write (one may still meet a named one).
bool anonymousFiles(const KeyFileSettings& settings, int dirFd) {
  return settings.anonymousTemps != nullptr && dirFd >= 0 && settings.anonymousTemps->usable(dirFd, settings.tempFiles);
}

/// Writes the image to a new anonymous file, held open in temp for
/// placeKeyFile: 0, or the errno of the step that failed, with nothing
/// left. -1 when no anonymous file could be made: a named one meets the same
/// cause, if any, and reports it as it always has.
int writeAnonymous(const KeyFileImage& image, const KeyFileSettings& settings, int dirFd, TemporaryKeyFile* temp,
                   SpareAnonymousFile* spare) {
  int err = 0;
  int fd = spare != nullptr ? spare->take(dirFd) : -1;
  if (fd < 0) fd = createAnonymousKeyFile(dirFd, &err);
  if (fd < 0) return -1;
  err = pwriteAll(fd, reinterpret_cast<const uint8_t*>(&image), sizeof image);
  if (err == 0 && settings.sync) err = syncFileData(fd);
  if (err != 0) {
    close(fd);  // and the file is gone
    return err;
  }
  temp->fd = fd;
  temp->dirFd = dirFd;
  temp->registry = settings.tempFiles;  // for the name it takes should it replace a file
  temp->linkByDescriptor = settings.anonymousTemps->linksByDescriptor();
  return 0;
}

/// Writes the image to a new temporary file and closes it: 0, or the errno
/// of the step that failed, with nothing left on disk.
int writeTemporary(const KeyFileImage& image, const KeyFileSettings& settings, int dirFd, const char* deviceId,
                   TemporaryKeyFile* temp, SpareAnonymousFile* spare) {
  if (anonymousFiles(settings, dirFd)) {
    if (const int err = writeAnonymous(image, settings, dirFd, temp, spare); err >= 0) return err;
  }
  // The name starts with a dot and does not end in ".kdb", so an interrupted
  // run never leaves something that looks like a key file; mode 0600, since
  // the file holds private keys.
  int err = 0;
  const int fd = createTempKeyFile(settings.tempFiles, dirFd, deviceId, temp, &err);
  if (fd < 0) return err;
  err = pwriteAll(fd, reinterpret_cast<const uint8_t*>(&image), sizeof image);
  if (err == 0 && settings.sync) err = syncFileData(fd);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // A termination signal may have removed the file under the write.
    if (settings.tempFiles != nullptr) settings.tempFiles->holdIfEnding();
    discardKeyFile(temp);
  }
  return err;
}

/// What creating a temporary file in the directory dirFd would meet, for a
/// dry run: 0, or its errno. A directory that is missing but would have
/// been made is fine; walk says why there is none.
int temporaryError(int dirFd, const DirWalk& walk) {
  if (dirFd < 0) return walk.wouldMake ? 0 : walk.err;
  return faccessat(dirFd, ".", W_OK | X_OK, 0) == 0 ? 0 : errno;
}

/// For a key file that will replace the file at path, once the run has
/// found names taken: the anonymous file takes its temporary name now, on
/// the worker, so that what the committer does in order is one rename; then
/// the file to be replaced is held open (O_PATH, in temp->retiredFd, one
/// descriptor as the anonymous file's was), so that its data is freed where
/// that hold is closed, not in the rename. 0, or the errno of a close that
/// failed (the key file then discarded); anything else that fails leaves the
/// work to the committer, as without names taken.
int prepareReplace(const KeyFileSettings& settings, int dirFd, const char* deviceId, const char* name,
                   TemporaryKeyFile* temp) {
  if (temp->fd >= 0) {
    // A file system that delays allocation writes a file's data out when a
    // rename makes it replace another (so that a crash does not leave it
    // empty); started here, that work is off the committer. Only a start:
    // should it fail, a rename meets the same and does it. The exchange of
    // names that usually puts the file in place (PlacedAheadFiles) does not
    // write it out, so this start is all there is: with --sync the data is
    // on the disk before either.
    (void)sync_file_range(temp->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    int err = 0;
    if (linkTempKeyFile(settings.tempFiles, dirFd, deviceId, temp->fd, temp, &err, temp->linkByDescriptor) != 0)
      return 0;
    if (close(std::exchange(temp->fd, -1)) != 0) {
      err = errno;
      discardKeyFile(temp);
      return err;
    }
  }
  temp->retiredFd = openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return 0;
}

/// Reports a directory the walk could not make, as perror does.
void addMkdirError(Printout* out, const DirWalk& walk) {
  if (!walk.mkdirError.empty()) out->add(Stream::kStderr, walk.mkdirError);
}

/// Opens the directory of the run's key files, making it as makeDir does,
/// and takes the run's lock on it: its descriptor, or -1 (*walk says why).
/// check: a held directory is looked at, and walked to again when gone.
int prepareDir(const KeyFileSettings& settings, bool check, Printout* out, DirWalk* walk) {
  addDirLine(out, settings.dir->name().c_str());
  const int fd = settings.dir->open(settings.dryRun, check, walk);
  addMkdirError(out, *walk);
  if (fd >= 0 && !settings.dryRun) {
    if (settings.outDirLock != nullptr) settings.outDirLock->hold(fd);
    if (settings.outDirFacts != nullptr) settings.outDirFacts->setMade(true);
  }
  return fd;
}

}  // namespace

void KeyFileOutcome::clear() {
  printout.clear();
  complete = false;
  path[0] = '\0';
  std::memset(recordSha256, 0, sizeof recordSha256);
  failure.clear();
  error = 0;
}

namespace {

int32_t writeInDir(KeyFileImage* image, const char* deviceId, const KeyFileSettings& settings, const std::tm* local,
                   RecordDigest& digest, TemporaryKeyFile* temp, KeyFileOutcome* out, SpareAnonymousFile* spare,
                   bool mayWalkAgain) {
  out->clear();
  if (image == nullptr || deviceId == nullptr || temp == nullptr || settings.dir == nullptr) return -1;
  discardKeyFile(temp);  // nothing of an earlier key file is ever left in it
  temp->nameChecked = false;
  // The name must land directly in the output directory. The conversion
  // refuses such identifiers with a message before it gets here.
  if (std::strchr(deviceId, '/') != nullptr) return -1;

  if (!composeKeyFilePath(settings.dir->name(), deviceId, out->path, sizeof out->path)) {
    fail(out, "", ENAMETOOLONG);
    return -1;
  }
  out->printout.addf(Stream::kDiag, "file:%s\n", out->path);
  OutDirFacts* const facts = settings.dryRun ? nullptr : settings.outDirFacts;
  int dirFd = facts != nullptr && facts->made() ? settings.dir->fd() : -1;
  DirWalk walk;
  if (dirFd >= 0) {
    addDirLine(&out->printout, settings.dir->name().c_str());
  } else {
    dirFd = prepareDir(settings, facts == nullptr, &out->printout, &walk);
  }
  const char* const name = nameInDir(out->path);

  // Fails where opening the key file for writing would, before anything is
  // made. An anonymous file leaves that to its link into place, which finds
  // a taken name on its own, until the run has found names taken.
  bool replaces = false;
  if (facts == nullptr || facts->namesTaken() || !anonymousFiles(settings, dirFd)) {
    // No directory: as a name below a missing one (nothing to replace), or
    // below what is not a directory.
    const int err = dirFd >= 0 ? finalNameError(dirFd, name, &replaces) : walk.err == ENOENT ? 0 : walk.err;
    if (err != 0) {
      fail(out, out->path, err);
      return -1;
    }
    temp->nameChecked = true;
  }
  if (settings.headerSize < 0) {  // no offset for the record
    fail(out, out->path, EINVAL);
    return -1;
  }
  // The header carries the record's SHA-256, so the record is complete first.
  if (!digest.sha256(image->record, sizeof image->record, out->recordSha256)) {
    fail(out, out->path, EIO);
    return -1;
  }
  const int32_t headerEnd =
      qxsWriteHeader(&image->header, local, out->recordSha256, settings.runKey, settings.capacity);
  if (headerEnd != settings.headerSize) {
    out->printout.addf(Stream::kStdout, "write header fail. (%d != %d) \n", headerEnd, settings.headerSize);
    out->failure = out->printout.textOf(Stream::kStdout);
    return -1;
  }
  int err = settings.dryRun ? temporaryError(dirFd, walk)
            : dirFd < 0      ? walk.err
                             : writeTemporary(*image, settings, dirFd, deviceId, temp, spare);
  if (err == ENOENT && dirFd >= 0 && mayWalkAgain && settings.dir->lostIfGone(dirFd)) {
    // The directory went after an earlier key file found it: made again, as
    // the first key file made it.
    if (facts != nullptr) facts->setMade(false);
    return writeInDir(image, deviceId, settings, local, digest, temp, out, spare, false);
  }
  if (err == 0 && !temp->nameChecked && temp->fd < 0) {
    // A named file after all: its rename would replace what it should not.
    err = finalNameError(dirFd, name);
    temp->nameChecked = true;
    if (err != 0) discardKeyFile(temp);
  }
  // With --no-clobber a key file from before the run stays: nothing to prepare.
  if (err == 0 && replaces && facts != nullptr && !settings.noClobber)
    err = prepareReplace(settings, dirFd, deviceId, name, temp);
  if (err != 0) {
    fail(out, out->path, err);
    return -1;
  }
  addHeaderLines(image->header, &out->printout);
  out->complete = true;
  return 0;
}

}  // namespace

int32_t writeKeyFile(KeyFileImage* image, const char* deviceId, const KeyFileSettings& settings,
                     const std::tm* local, RecordDigest& digest, TemporaryKeyFile* temp, KeyFileOutcome* out,
                     SpareAnonymousFile* spare) {
  return writeInDir(image, deviceId, settings, local, digest, temp, out, spare, true);
}

namespace {

/// Renames a named temporary file to path: 0, or the rename's errno with
/// the temporary file removed.
int placeNamed(TemporaryKeyFile* temp, const char* path) {
  if (renameat(temp->dirFd, temp->path.c_str(), temp->dirFd, nameFor(*temp, path)) == 0) {
    forgetTempKeyFile(temp);
    return 0;
  }
  const int err = errno;
  // A termination signal may have removed the file before the rename.
  if (temp->registry != nullptr) temp->registry->holdIfEnding();
  discardKeyFile(temp);
  return err;
}

/// Puts the anonymous file fd in place of the file that path names, path
/// being <dir>/<id>.kdb. A link never replaces a name; a rename does, in one
/// step, so the file takes a temporary name first.
int replaceWithAnonymous(int fd, TemporaryKeyFile* temp, const char* path) {
  const std::string_view id = deviceIdOfKeyFilePath(path);
  int err = 0;
  if (linkTempKeyFile(temp->registry, temp->dirFd, id, fd, temp, &err) != 0) return err;
  return placeNamed(temp, path);
}

/// Renames a named temporary file to path unless path exists: 0, or the
/// errno (EEXIST for an existing name) with the temporary file removed.
int placeNamedNoReplace(TemporaryKeyFile* temp, const char* path) {
  int err = 0;
  const int dir = temp->dirFd;
  const char* const name = nameFor(*temp, path);
  if (renameat2(dir, temp->path.c_str(), dir, name, RENAME_NOREPLACE) != 0) {
    err = errno;
    // A file system without the flag: a link refuses an existing name too.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
      err = linkat(dir, temp->path.c_str(), dir, name, 0) == 0 ? 0 : errno;
    if (err == 0) unlinkat(dir, temp->path.c_str(), 0);
  }
  if (err == 0) {
    forgetTempKeyFile(temp);
    return 0;
  }
  if (temp->registry != nullptr) temp->registry->holdIfEnding();
  discardKeyFile(temp);
  return err;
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
  const int fd = std::exchange(temp->fd, -1);
  const char* const name = nameFor(*temp, path);
  int err = linkAnonymousFile(fd, temp->dirFd, name, temp->linkByDescriptor);
  if (err == EEXIST) {
    *taken = true;
    if (!temp->nameChecked) *refusal = finalNameError(temp->dirFd, name);
    if (*refusal == 0 && replace) err = replaceWithAnonymous(fd, temp, path);
  }
  if (err == 0 || err == EEXIST) {
    // Placed, or left for an existing key file that stays (--no-clobber):
    // either way nothing the committer has to wait for; a file left goes
    // with its descriptor, and its data is freed where that is closed.
    if (temp->retiredFd >= 0) close(temp->retiredFd);
    temp->retiredFd = fd;
  } else {
    close(fd);
  }
  return err;
}

}  // namespace

int32_t placeKeyFile(TemporaryKeyFile* temp, const char* path, Printout* out, bool replace, int* errOut,
                     bool* takenOut) {
  int refusal = 0;
  bool taken = false;
  const int err = temp->fd >= 0 ? placeAnonymous(temp, path, replace, &refusal, &taken)
                  : replace     ? placeNamed(temp, path)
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
  fail(out, out->path, err);
}

void discardKeyFile(TemporaryKeyFile* temp) {
  if (temp->fd >= 0) close(std::exchange(temp->fd, -1));
  closeRetiredFile(temp);
  if (temp->mayExist) unlinkat(temp->dirFd, temp->path.c_str(), 0);
  forgetTempKeyFile(temp);
}

void wipeKeyFileImage(KeyFileImage* image, uint32_t recordSize) {
  OPENSSL_cleanse(image->header.runKey, sizeof image->header.runKey);
  OPENSSL_cleanse(image->record, recordSize < sizeof image->record ? recordSize : sizeof image->record);
}

int32_t makeDir(const char* path, Printout* out, bool dryRun) {
  addDirLine(out, path);
  const DirWalk walk = walkDir(path, true, dryRun);
  if (walk.fd >= 0) close(walk.fd);
  addMkdirError(out, walk);
  return walk.mkdirError.empty() ? 0 : -1;
}

}  // namespace qx
