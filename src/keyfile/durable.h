#ifndef QX_KEYFILE_DURABLE_H_
#define QX_KEYFILE_DURABLE_H_

#include "keyfile/file_system.h"

namespace qx {

// What --sync adds to a key file's way onto the disk. Without these a file
// that the system has been handed, and even renamed, can still be empty or
// short after a power cut: its data, and the directory entry naming it, may
// sit in memory for half a minute. (A file's own data goes out with
// FileSystem::syncData.)

/// Puts the entries of the directory dir on the disk (fsync of the directory
/// opened read-only), so that the renames made in it last. 0, or the errno
/// of the step that failed. Through fs.
int syncDirectory(FileSystem& fs, const char* dir);
/// The same for the directory dirFd (an O_PATH descriptor will do): the
/// directory itself, whatever its name has come to mean since.
int syncDirectoryAt(FileSystem& fs, int dirFd);

}  // namespace qx

#endif  // QX_KEYFILE_DURABLE_H_
