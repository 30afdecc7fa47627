#ifndef QX_KEYFILE_WRITER_H_
#define QX_KEYFILE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "keyfile/header.h"
#include "keyfile/out_dir.h"
#include "keyfile/out_dir_facts.h"
#include "keyfile/placed_ahead.h"
#include "keyfile/record_digest.h"
#include "keyfile/temp_file.h"
#include "support/printout.h"

namespace qx {

/// Room for a key file's path and its temporary name: the output directory,
/// a 32-byte identifier and the suffixes.
inline constexpr size_t kKeyFilePathBytes = TempFileRegistry::kNameBytes;

/// The longest output directory name: its key files' temporary names, with
/// a 32-byte identifier, still fit in kKeyFilePathBytes.
inline constexpr size_t kMaxOutDirBytes = kKeyFilePathBytes - 64;

/// What every key file of a run shares, fixed before the first is written.
struct KeyFileSettings {
  /// The output directory ("out" below the working directory unless
  /// --out-dir says otherwise), held by descriptor for the run; every key
  /// file is written and placed in it. Required.
  OutDir* dir = nullptr;
  const uint8_t* runKey = nullptr;  // 16 bytes, carried by every header
  int32_t headerSize = 0;           // the record's offset: 12576, what qxsGetHeaderSize says
  uint32_t capacity = 0;            // the key capacity every header carries
  bool dryRun = false;  // --check: everything but the writing; no directory, no file is made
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

/// What writeKeyFile did for one key file.
struct KeyFileOutcome {
  Printout printout;                  // its lines: "file:", "path = ", the header's, or the failure
  bool complete = false;              // the temporary file holds the whole key file
  char path[kKeyFilePathBytes] = {};  // the key file's own name, out/<id>.kdb
  uint8_t recordSha256[kSha256Size] = {};
  std::string failure;                // the failure line as printed; empty when none
  int error = 0;                      // the errno of that failure; 0 when none or when it has none

  void clear();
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
/// nothing. In a dry run (settings.dryRun) nothing is made: the directory
/// and the temporary file are only tested for what their making would meet
/// (a directory that cannot be created, one that is not writable, a name
/// that cannot be replaced), with the failure a real write would report,
/// and the printout is the real write's.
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
/// stays taken, is left in temp->retiredFd.
int32_t placeKeyFile(TemporaryKeyFile* temp, const char* path, Printout* out, bool replace = true,
                     int* err = nullptr, bool* taken = nullptr);

/// Makes *out what writeKeyFile gives for a key file whose own name refuses
/// it with err (placeKeyFile's 2): its lines up to the failure, the failure,
/// nothing complete.
void refuseKeyFileName(KeyFileOutcome* out, const std::string& outDir, int err);

/// Removes a temporary file that will not be placed, and closes what temp
/// holds open.
void discardKeyFile(TemporaryKeyFile* temp);

/// Wipes what of image is secret once it is written or abandoned: the run
/// key in its header and the first recordSize bytes of its record, the rest
/// of which is zero already.
void wipeKeyFileImage(KeyFileImage* image, uint32_t recordSize);

/// Creates every missing directory along path (mode 0755), relative paths
/// below the working directory, after adding "path = <path>" to *out. 0 on
/// success, -1 (with the perror-style report on standard error in *out)
/// when a directory cannot be created. With dryRun nothing is created: a
/// missing directory counts as made when its parent is writable (or is
/// itself one to be made), else as the failure mkdir would meet.
/// Made by walking the components by descriptor (walkDir): a link owned by
/// another user than the runner and root is never followed.
int32_t makeDir(const char* path, Printout* out, bool dryRun = false);

}  // namespace qx

#endif  // QX_KEYFILE_WRITER_H_
