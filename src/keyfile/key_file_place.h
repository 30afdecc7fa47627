// Putting a written key file in place under its name, or taking it away.
#ifndef QX_KEYFILE_KEY_FILE_PLACE_H_
#define QX_KEYFILE_KEY_FILE_PLACE_H_

#include <cstdint>
#include <string>

#include "keyfile/key_file_outcome.h"
#include "keyfile/temp_file.h"
#include "support/printout.h"

namespace qx {

/// Gives a complete temporary file its name, path's last component in the
/// directory the temporary was made in (temp->dirFd): an anonymous file is linked
/// there, a named one renamed. An existing final name is replaced in one
/// step by a rename (a symbolic link there is replaced, never followed), so
/// a later key file of one identifier replaces an earlier one. Without
/// replace an existing name is never replaced: the link or rename into
/// place fails instead, atomically. Returns 0 when placed; 1 when the name
/// exists and replace is false (the temporary file removed, nothing added
/// to *out); on failure adds "%s cannot be wrote. (%d) \n" to *out, removes
/// the temporary file and returns -1, the errno in *err when err is not null.
/// A name that the writer did not look at (TemporaryKeyFile::nameChecked)
/// and the link finds taken is looked at as writeKeyFile would have: where
/// it refuses the key file (a directory, a file that may not be written),
/// nothing is placed, the temporary file is removed, nothing is added to
/// *out and 2 is returned with that errno in *err, for refuseKeyFileName.
/// *taken (when not null) is set when the link found the name taken. A
/// placed anonymous file's descriptor, or that of one left for a name that
/// stays taken, is left in temp->retiredFd. A predicted key file
/// (TemporaryKeyFile::predicted: --check's) is placed as its real one
/// would be, nothing done: 1 where the name exists and replace is false,
/// else 0. Every call goes through temp->fs.
int32_t placeKeyFile(TemporaryKeyFile* temp, const char* path, Printout* out, bool replace = true,
                     int* err = nullptr, bool* taken = nullptr);

/// Makes *out what writeKeyFile gives for a key file whose own name refuses
/// it with err (placeKeyFile's 2): its lines up to the failure, the failure,
/// nothing complete.
void refuseKeyFileName(KeyFileOutcome* out, const std::string& outDir, int err);

/// Removes a temporary file that will not be placed, and closes what temp
/// holds open.
void discardKeyFile(TemporaryKeyFile* temp);

}  // namespace qx

#endif  // QX_KEYFILE_KEY_FILE_PLACE_H_
