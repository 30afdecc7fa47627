// Key file output: out/<DeviceID>.kdb, built in memory and written with one
// write loop to an anonymous file (or a named temporary one), for
// placeKeyFile to put in place under its name in one step.
#include "keyfile/writer.h"

#include <fcntl.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace qx {

namespace {

/// Whether the run's key files are made as anonymous files, as far as it
/// is known before a write (one may still meet a named one).
bool anonymousFiles(const KeyFileSettings& settings, int dirFd) {
  return settings.anonymousTemps != nullptr && dirFd >= 0 &&
         settings.anonymousTemps->usable(settings.dir->fs(), dirFd, settings.tempFiles);
}

/// A key file that the file system answered would be made, and was not:
/// complete as far as its making goes, with nothing to place. 0.
int predicted(FileSystem& fs, int dirFd, TemporaryKeyFile* temp) {
  temp->fs = &fs;
  temp->dirFd = dirFd;
  temp->predicted = true;
  return 0;
}

/// Writes the image to a new anonymous file, held open in temp for
/// placeKeyFile: 0, or the errno of the step that failed, with nothing
/// left. -1 when no anonymous file could be made: a named one meets the same
/// cause, if any, and reports it as it always has.
int writeAnonymous(const KeyFileImage& image, const KeyFileSettings& settings, int dirFd, TemporaryKeyFile* temp,
                   SpareAnonymousFile* spare) {
  FileSystem& fs = settings.dir->fs();
  int err = 0;
  int fd = spare != nullptr ? spare->take(fs, dirFd) : -1;
  if (fd < 0) fd = createAnonymousKeyFile(fs, dirFd, &err);
  if (fd < 0) return err == kWouldBeMade ? predicted(fs, dirFd, temp) : -1;
  err = fs.writeAt(fd, &image, sizeof image);
  if (err == 0 && settings.sync) err = fs.syncData(fd);
  if (err != 0) {
    fs.close(fd);  // and the file is gone
    return err;
  }
  temp->fs = &fs;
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
  FileSystem& fs = settings.dir->fs();
  int err = 0;
  const int fd = createTempKeyFile(fs, settings.tempFiles, dirFd, deviceId, temp, &err);
  if (fd < 0) return err == kWouldBeMade ? predicted(fs, dirFd, temp) : err;
  err = fs.writeAt(fd, &image, sizeof image);
  if (err == 0 && settings.sync) err = fs.syncData(fd);
  if (const int closed = fs.close(fd); closed != 0 && err == 0) err = closed;
  if (err != 0) {
    // A termination signal may have removed the file under the write.
    if (settings.tempFiles != nullptr) settings.tempFiles->holdIfEnding();
    discardKeyFile(temp);
  }
  return err;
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
  FileSystem& fs = settings.dir->fs();
  if (temp->fd >= 0) {
    // A file system that delays allocation writes a file's data out when a
    // rename makes it replace another (so that a crash does not leave it
    // empty); started here, that work is off the committer. Only a start:
    // should it fail, a rename meets the same and does it. The exchange of
    // names that usually puts the file in place (PlacedAheadFiles) does not
    // write it out, so this start is all there is: with --sync the data is
    // on the disk before either.
    (void)fs.startWriteOut(temp->fd);
    int err = 0;
    if (linkTempKeyFile(fs, settings.tempFiles, dirFd, deviceId, temp->fd, temp, &err, temp->linkByDescriptor) != 0)
      return 0;
    if (const int closed = fs.close(std::exchange(temp->fd, -1)); closed != 0) {
      discardKeyFile(temp);
      return closed;
    }
  }
  fs.openAt(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, &temp->retiredFd);
  return 0;
}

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
    failKeyFile(out, "", ENAMETOOLONG);
    return -1;
  }
  FileSystem& fs = settings.dir->fs();
  out->printout.addf(Stream::kDiag, "file:%s\n", out->path);
  OutDirFacts* const facts = settings.outDirFacts;
  int dirFd = facts != nullptr && facts->made() ? settings.dir->fd() : -1;
  DirWalk walk;
  if (dirFd >= 0) {
    addDirLine(&out->printout, settings.dir->name().c_str());
  } else {
    dirFd = openKeyFileDir(*settings.dir, settings.outDirLock, facts, facts == nullptr, &out->printout, &walk);
  }
  const char* const name = nameInDir(out->path);

  // Fails where opening the key file for writing would, before anything is
  // made. An anonymous file leaves that to its link into place, which finds
  // a taken name on its own, until the run has found names taken.
  bool replaces = false;
  if (facts == nullptr || facts->namesTaken() || !anonymousFiles(settings, dirFd)) {
    // No directory: as a name below a missing one (nothing to replace), or
    // below what is not a directory.
    const int err = dirFd >= 0 ? finalNameError(fs, dirFd, name, &replaces) : walk.err == ENOENT ? 0 : walk.err;
    if (err != 0) {
      failKeyFile(out, out->path, err);
      return -1;
    }
    temp->nameChecked = true;
  }
  if (settings.headerSize < 0) {  // no offset for the record
    failKeyFile(out, out->path, EINVAL);
    return -1;
  }
  // The header carries the record's SHA-256, so the record is complete first.
  if (!digest.sha256(image->record, sizeof image->record, out->recordSha256)) {
    failKeyFile(out, out->path, EIO);
    return -1;
  }
  const int32_t headerEnd =
      qxsWriteHeader(&image->header, local, out->recordSha256, settings.runKey, settings.capacity);
  if (headerEnd != settings.headerSize) {
    out->printout.addf(Stream::kStdout, "write header fail. (%d != %d) \n", headerEnd, settings.headerSize);
    out->failure = out->printout.textOf(Stream::kStdout);
    return -1;
  }
  // No directory: one the file system would make holds a key file that
  // would be made; anything else fails as the walk did.
  int err = dirFd >= 0       ? writeTemporary(*image, settings, dirFd, deviceId, temp, spare)
            : walk.wouldMake ? predicted(fs, dirFd, temp)
                             : walk.err;
  if (err == ENOENT && dirFd >= 0 && mayWalkAgain && settings.dir->lostIfGone(dirFd)) {
    // The directory went after an earlier key file found it: made again, as
    // the first key file made it.
    if (facts != nullptr) facts->setMade(false);
    return writeInDir(image, deviceId, settings, local, digest, temp, out, spare, false);
  }
  if (err == 0 && !temp->nameChecked && temp->fd < 0) {
    // A named file after all: its rename would replace what it should not.
    err = finalNameError(fs, dirFd, name);
    temp->nameChecked = true;
    if (err != 0) discardKeyFile(temp);
  }
  // With --no-clobber a key file from before the run stays: nothing to prepare.
  if (err == 0 && replaces && facts != nullptr && !settings.noClobber)
    err = prepareReplace(settings, dirFd, deviceId, name, temp);
  if (err != 0) {
    failKeyFile(out, out->path, err);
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

void wipeKeyFileImage(KeyFileImage* image, uint32_t recordSize) {
  OPENSSL_cleanse(image->header.runKey, sizeof image->header.runKey);
  OPENSSL_cleanse(image->record, recordSize < sizeof image->record ? recordSize : sizeof image->record);
}

}  // namespace qx
