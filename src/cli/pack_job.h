#ifndef QX_CLI_PACK_JOB_H_
#define QX_CLI_PACK_JOB_H_

#include <cstdint>
#include <string>

#include "carecord/ca_image.h"
#include "keybox/reader.h"
#include "keybox/record.h"
#include "keyfile/writer.h"

namespace qx {

/// One step of a run in input order, as it passes from the reader through a
/// worker to the committer: a keybox, or the start, end or refusal of a data
/// file. The pipeline keeps a fixed ring of these, so that at most that many
/// keyboxes are in flight and their buffers are reused; the reader fills one,
/// a worker converts and writes its keybox, the committer prints it, renames
/// its key file into place and counts it.
struct PackJob {
  enum class Kind : uint8_t {
    kFileStart,       // a data file's read begins: its progress line
    kKeybox,          // a Keybox element
    kFileEnd,         // a data file's read has ended: its last words and errors
    kFileUnreadable,  // a data file that could not be opened
    kNone,            // a slot given back unused: nothing to commit
  };

  Kind kind = Kind::kKeybox;
  uint32_t dataFile = 0;
  const char* path = nullptr;  // the data file's name, as the command line gave it

  // From the reader. For kFileEnd, keybox.before holds what the read still
  // had to say.
  ParsedKeybox keybox;
  KeyboxReadResult read;   // kFileEnd
  /// kFileEnd: the SHA-256 and the count of the bytes read from the data
  /// file, when they were kept (hashed).
  bool hashed = false;
  uint8_t readSha256[kSha256Size] = {};
  uint64_t bytesRead = 0;
  std::string unreadable;  // kFileUnreadable: the reason
  bool unreadableSaid = false;  // kFileUnreadable: the pre-scan has printed and counted it

  // From the worker (kKeybox).
  KeyboxConversion conversion;
  KeyFileOutcome keyFile;
  TemporaryKeyFile temp;  // where keyFile waits for its name
  /// The committer makes the key file again before it commits the job: a
  /// resource ran out, and what a worker wrote ahead for it was dropped or
  /// never made.
  bool rewrite = false;
  /// From the reader: the run's first keybox of its identifier, so no
  /// earlier key file of the run can have its name, and its worker may put
  /// the key file in place at once, before the committer reaches it.
  bool firstOfId = false;
  /// From the worker: the key file is in place under its name, not yet
  /// counted (PlacedAheadFiles, in the slot of the job's place in the ring).
  bool placedAhead = false;
  uint32_t ringIndex = 0;  // the job's place in the pipeline's ring
};

}  // namespace qx

#endif  // QX_CLI_PACK_JOB_H_
