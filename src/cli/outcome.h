#ifndef QX_CLI_OUTCOME_H_
#define QX_CLI_OUTCOME_H_

#include <cstdint>
#include <string_view>

namespace qx {

/// What became of a keybox: its key file written, the keybox refused, or
/// its key file not written.
enum class KeyboxStatus : uint8_t { kWritten, kSkipped, kFailed };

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
  const uint8_t* recordSha256 = nullptr;  // 32 bytes, the header's digest, when written
  std::string_view reason;  // the refusal (without "Error: keybox ... skipped: ") or the failure line
};

}  // namespace qx

#endif  // QX_CLI_OUTCOME_H_
