// What one of qxinspect's workers makes of one entry of the list of files.
#ifndef QX_INSPECT_FILE_CHECKER_H_
#define QX_INSPECT_FILE_CHECKER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/inspect.h"
#include "inspect/key_file_list.h"
#include "inspect/options.h"
#include "inspect/run_report_check.h"

namespace qx {

/// How one entry of the list came out: a file passed, failed or could not be
/// read, or an argument gave no file (a directory that is empty or cannot be
/// read).
enum class EntryVerdict { kPassed, kFailed, kNotRead, kNoFile };

/// What one entry gives the output: its text for standard output (a human
/// report or a JSON element; empty when the file was not read), when it was
/// not read the line for standard error without "qxinspect: ", and the
/// run report's key file it is, if any.
struct FileOutcome {
  EntryVerdict verdict = EntryVerdict::kNotRead;
  std::string out;
  std::string problem;
  std::optional<size_t> written;
};

/// One worker's means of checking files: its library context and its read
/// buffer, which holds key material and is wiped after each file.
class FileChecker {
 public:
  /// written, when not null, is the run report the files are held against,
  /// named reportName in messages.
  FileChecker(const Options& opts, const WrittenKeyFiles* written, const std::string& reportName,
              const InspectPolicy& policy);
  ~FileChecker();
  FileChecker(const FileChecker&) = delete;
  FileChecker& operator=(const FileChecker&) = delete;

  /// The entry's outcome; a file that could not be checked for want of
  /// memory is said so, as not read.
  FileOutcome operator()(const KeyFileEntry& entry);

 private:
  FileOutcome check(const KeyFileEntry& entry);

  const Options& opts_;
  const WrittenKeyFiles* written_;
  const std::string& reportName_;
  InspectContext context_;
  bool ready_ = false;
  std::string contextError_;
  std::vector<uint8_t> data_;
};

}  // namespace qx

#endif  // QX_INSPECT_FILE_CHECKER_H_
