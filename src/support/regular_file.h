// Opening a file that must be a regular file, without blocking on anything else.
#ifndef QX_SUPPORT_REGULAR_FILE_H_
#define QX_SUPPORT_REGULAR_FILE_H_

#include <sys/types.h>

#include <string>

namespace qx {

/// Opens path for reading when it names a regular file (a symbolic link to
/// one is followed). Anything else is refused before a byte is read: a
/// directory with the text of EISDIR, a FIFO, socket or device with "not a
/// regular file". The open never waits, even on a FIFO without a writer.
/// Returns the descriptor (close-on-exec), or -1 with the reason (the
/// system's error text) in *error.
int openRegularFile(const char* path, std::string* error);

/// Whether a file of this mode is read as a stream: a pipe, a FIFO or a
/// character device.
bool isStreamMode(mode_t mode);

/// Opens path for reading as openRegularFile does, but takes a pipe, a FIFO
/// or a character device too, as a stream (*stream set): a FIFO's open then
/// waits for a writer, as any reader's would. A directory, a socket or a
/// block device is refused as there. Returns the descriptor (close-on-exec)
/// or -1 with the reason in *error.
int openRegularFileOrStream(const char* path, bool* stream, std::string* error);

/// A descriptor of standard input for reading it as a stream (anything but
/// a directory), or -1 with the reason in *error.
int openStandardInput(std::string* error);

}  // namespace qx

#endif  // QX_SUPPORT_REGULAR_FILE_H_
