#ifndef QX_KEYFILE_WRITER_H_
#define QX_KEYFILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "keyfile/header.h"
#include "keyfile/key_file_dir.h"
#include "keyfile/key_file_outcome.h"
#include "keyfile/key_file_place.h"
#include "keyfile/out_dir.h"
#include "keyfile/out_dir_facts.h"
#include "keyfile/placed_ahead.h"
#include "keyfile/record_digest.h"
#include "keyfile/temp_file.h"
#include "support/printout.h"

namespace qx {

/// The longest output directory name: its key files' temporary names, with
/// a 32-byte identifier, still fit in kKeyFilePathBytes.
inline constexpr size_t kMaxOutDirBytes = kKeyFilePathBytes - 64;

/// What every key file of a run shares, fixed before the first is written.
struct KeyFileSettings {
  /// The output directory ("out" below the working directory unless
  /// --out-dir says otherwise), held by descriptor for the run; every key
  /// file is written and placed in it, through its file system (dir->fs():
  /// --check's makes nothing). Required.
  OutDir* dir = nullptr;
  const uint8_t* runKey = nullptr;  // 16 bytes, carried by every header
  int32_t headerSize = 0;           // the record's offset: 12576, what qxsGetHeaderSize says
  uint32_t capacity = 0;            // the key capacity every header carries
  bool sync = false;    // --sync: each file's data on the disk before writeKeyFile returns
  bool strict = false;  // --strict: a keybox with a warning gets no key file (read above the writer)
  bool noClobber = false;  // --no-clobber: a key file from before the run is never replaced (read above the writer)
  /// Where the temporary files are registered, so that a termination signal
  /// can remove them; none when null.
  TempFileRegistry* tempFiles = nullptr;
  /// The run's lock on dir, taken once the writer has made it; none when null.
  OutDirLock* outDirLock = nullptr;
  /// Whether key files may wait for their names as anonymous files; when
  /// null, or where they cannot, they wait under named temporary files.
  AnonymousTempFiles* anonymousTemps = nullptr;
  /// Where key files that workers put in place before the committer counts
  /// them are recorded, so that a termination signal takes back those not
  /// counted; when null, only the committer places key files.
  PlacedAheadFiles* placedAhead = nullptr;
  /// What the run has learnt about dir, so that each key file of a real
  /// run does not look again: when null, every key file makes sure of the
  /// directory and looks at its own name before it is written.
  OutDirFacts* outDirFacts = nullptr;
};

/// Writes the key file of image (its record filled, header to be built) for
/// deviceId under a temporary name in the output directory: makes the
/// directory, checks that the key file's own name could be opened for
/// writing, builds the header (stamped with `local`, a header failure when
/// that is null; carrying the record's
/// SHA-256 and the run key) and writes all 49580 bytes with one write loop.
/// With settings.sync the data is on the disk (fdatasync) before it returns.
/// Returns 0 when the temporary file is complete, for placeKeyFile to name;
/// -1 (failure line in the printout, nothing left on disk) when not. Prints
/// nothing. Everything goes through the directory's file system: where it
/// makes nothing (--check's), the directory and the temporary file are only
/// tested for what their making would meet (a directory that cannot be
/// created, one that is not writable, a name that cannot be replaced), with
/// the failure a real write would report, the printout is the real write's,
/// and a key file that would be complete is left predicted in temp.
///
/// With settings.outDirFacts a real run makes the directory only until it is
/// there, and an anonymous key file's name is left to the link into place,
/// which finds it taken; placeKeyFile then looks at it as this would have,
/// and refuseKeyFileName gives the outcome this would have given. Once names
/// are found taken, a key file that replaces one takes its temporary name
/// here and holds the file it replaces open (TemporaryKeyFile::retiredFd).
/// What an earlier key file left in temp (a descriptor to close) goes first.
/// spare, when given, is the writer's anonymous file made ahead, taken
/// instead of making one here.
int32_t writeKeyFile(KeyFileImage* image, const char* deviceId, const KeyFileSettings& settings,
                     const std::tm* local, RecordDigest& digest, TemporaryKeyFile* temp, KeyFileOutcome* out,
                     SpareAnonymousFile* spare = nullptr);

/// Wipes what of image is secret once it is written or abandoned: the run
/// key in its header and the first recordSize bytes of its record, the rest
/// of which is zero already.
void wipeKeyFileImage(KeyFileImage* image, uint32_t recordSize);

}  // namespace qx

#endif  // QX_KEYFILE_WRITER_H_
