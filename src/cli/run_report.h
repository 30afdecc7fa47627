#ifndef QX_CLI_RUN_REPORT_H_
#define QX_CLI_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "cli/outcome.h"

namespace qx {

/// The figures of the report's closing line: those of the summary line on
/// standard error and the run's exit status.
struct ReportTotals {
  uint32_t written = 0;
  uint32_t skipped = 0;
  uint32_t dataFilesWithErrors = 0;
  int exitStatus = 0;
};

/// The JSON object of one keybox: data_file, index, device_id, status
/// ("written", "skipped" or "failed"), then key_file and record_sha256
/// (lowercase hex) when written, or reason when skipped or failed. A
/// reason's closing line break is left out. No line break at the end.
std::string reportKeyboxLine(const KeyboxOutcome& keybox);

/// The JSON object of a data file that could not be read or that failed as a
/// whole: data_file, status "error", reason.
std::string reportDataFileErrorLine(std::string_view dataFile, std::string_view reason);

/// The closing JSON object: written, skipped, data_files_with_errors,
/// exit_status.
std::string reportClosingLine(const ReportTotals& totals);

/// The run report of --report FILE: JSON Lines, one object per keybox and per
/// failed data file in input order, each handed to the system as soon as it
/// is added, then the closing object. It is written under a temporary name
/// beside FILE (".<name>.XXXXXX", mode 0600) and renamed to FILE by finish(),
/// so FILE is either an earlier report, left as it was, or this run's whole
/// report. The first failure, at any step, removes the temporary file and
/// closes the report: it is then no longer open, and the call that failed
/// says why ("cannot write report <FILE>: <reason>"); the run decides what a
/// missing report means. It prints nothing. One thread at a time.
class RunReport {
 public:
  RunReport() = default;
  ~RunReport();  // removes the temporary file of a report never finished
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  /// Creates the temporary file beside path. False with the reason when it
  /// cannot be made, or when path names a directory.
  bool open(const std::string& path, std::string* error);
  /// Whether lines may be added: opened, and nothing has failed or finished.
  bool isOpen() const { return fd_ >= 0; }

  /// The temporary file's name while it exists (empty otherwise): what a run
  /// that stops must remove. It does not change until then.
  const char* temporaryPath() const { return temporary_.c_str(); }

  bool addKeybox(const KeyboxOutcome& keybox, std::string* error);
  /// A keybox's line made beforehand by reportKeyboxLine: given room for one
  /// more byte, adding it allocates nothing unless the write fails.
  bool addKeyboxLine(std::string line, std::string* error) { return addLine(std::move(line), error); }
  bool addDataFileError(std::string_view dataFile, std::string_view reason, std::string* error);

  /// Adds the closing line, puts the data on the disk first when sync is set
  /// (fdatasync, and fsync of FILE's directory after the rename), and renames
  /// the report to FILE. Closes the report whatever happens.
  bool finish(const ReportTotals& totals, bool sync, std::string* error);

  /// Removes the temporary file and closes the report: for a run that ends
  /// without a closing line.
  void abandon();

 private:
  bool addLine(std::string line, std::string* error);
  bool fail(int err, std::string* error);

  int fd_ = -1;             // the temporary file, open while lines may be added
  std::string path_;        // FILE
  std::string temporary_;   // the temporary file's name while it exists
};

}  // namespace qx

#endif  // QX_CLI_RUN_REPORT_H_
