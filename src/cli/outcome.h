#ifndef QX_CLI_OUTCOME_H_
#define QX_CLI_OUTCOME_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// What became of a keybox: its key file written, the keybox refused, its
/// key file not written, or (--skip-existing) its key file there from before
/// the run and left as it was.
enum class KeyboxStatus : uint8_t { kWritten, kSkipped, kFailed, kPresent };

/// One keybox's outcome as the committer decides it, in input order: what a
/// run report says of it. The views point into the committer's job and hold
/// only while the outcome is being told.
struct KeyboxOutcome {
  uint32_t dataFile = 0;          // the data file's number in the run, from 0
  std::string_view dataFilePath;  // as the command line named it
  int32_t index = 0;              // the keybox's place in that file, from 0
  std::string_view deviceId;      // as the document gave it
  KeyboxStatus status = KeyboxStatus::kWritten;
  std::string_view keyFile;              // the key file's path; empty for a refused keybox
  const uint8_t* recordSha256 = nullptr;  // 32 bytes, the header's digest, when written or present
  /// The refusal (without "Error: keybox ... skipped: "), or for a key file
  /// not written "cannot write <path>: <the system's reason>".
  std::string_view reason;
  std::string_view line;  // a failure's line as the writer printed it, if any
  /// The warnings printed for the keybox, in their order: the reader's, the
  /// conversion's, then the replacement's when replacesEarlier is set.
  const std::vector<std::string>* readerWarnings = nullptr;
  const std::vector<std::string>* conversionWarnings = nullptr;
  /// Its key file replaced the one an earlier keybox of the run wrote.
  bool replacesEarlier = false;
};

}  // namespace qx

#endif  // QX_CLI_OUTCOME_H_
