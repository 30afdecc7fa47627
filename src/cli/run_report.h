#ifndef QX_CLI_RUN_REPORT_H_
#define QX_CLI_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <string_view>

#include "cli/outcome.h"
#include "keyfile/temp_file.h"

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
/// is added, then the closing object.
///
/// A FILE that is a regular file or does not exist is replaced in one step
/// when the report is finished: FILE is either an earlier report, left as
/// it was, or this run's whole report. A symbolic link is followed and the
/// file it ends at is replaced, beside it. The report is built in an
/// anonymous file (O_TMPFILE, mode 0600: the report names every device of the
/// batch) in that file's directory, linked under a temporary name
/// (".<name>.report.XXXXXX", no key file's shape) and renamed over FILE by
/// finish(); no signal or kill can leave it behind. Where the file system has
/// no anonymous files it is made under that temporary name at once,
/// registered for the termination signal handlers to remove. A FILE that
/// exists as something else (a device, a FIFO) is written through instead,
/// as is a descriptor handed to openDescriptor (standard output).
///
/// The first failure, at any step, removes the temporary file and closes the
/// report: it is then no longer open, and the call that failed says why
/// ("cannot write report <FILE>: <reason>", FILE escaped for a message line);
/// the run decides what a missing report means. It prints nothing. One
/// thread at a time.
class RunReport {
 public:
  RunReport() = default;
  ~RunReport();  // removes the temporary file of a report never finished
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  /// Opens the report for path as above; its temporary name, when it has
  /// one, is registered in tempFiles (when not null). anonymous false makes
  /// the temporary file under its name at once, as where the file system
  /// has no anonymous files. False with the reason when it cannot be made,
  /// or when path names a directory.
  bool open(const std::string& path, TempFileRegistry* tempFiles, std::string* error, bool anonymous = true);
  /// Writes the report through fd, which it then owns, named `name` in
  /// messages; a negative fd is a descriptor that could not be had, errno's
  /// value in err.
  bool openDescriptor(int fd, int err, const std::string& name, std::string* error);
  /// Whether lines may be added: opened, and nothing has failed or finished.
  bool isOpen() const { return fd_ >= 0; }

  /// The temporary file's name while it has one (empty otherwise: an
  /// anonymous file, or a report written through).
  const char* temporaryPath() const { return temporary_.mayExist ? temporary_.path.c_str() : ""; }

  bool addKeybox(const KeyboxOutcome& keybox, std::string* error);
  /// A keybox's line made beforehand by reportKeyboxLine: given room for one
  /// more byte, adding it allocates nothing unless the write fails.
  bool addKeyboxLine(std::string line, std::string* error) { return addLine(std::move(line), error); }
  bool addDataFileError(std::string_view dataFile, std::string_view reason, std::string* error);

  /// Adds the closing line, puts the data on the disk first when sync is set
  /// (fdatasync of a file, and fsync of FILE's directory after the rename),
  /// and puts the report in place. Closes the report whatever happens.
  bool finish(const ReportTotals& totals, bool sync, std::string* error);

  /// Removes the temporary file and closes the report: for a run that ends
  /// without a closing line.
  void abandon();

 private:
  bool addLine(std::string line, std::string* error);
  bool fail(int err, std::string* error);

  int fd_ = -1;                   // the report's file, open while lines may be added
  std::string path_;              // FILE, as the command line has it
  bool replaces_ = false;         // target_ is replaced at the end (not written through)
  std::string target_;            // the name replaced: FILE, or where its links end
  TempFileRegistry* tempFiles_ = nullptr;
  TemporaryKeyFile temporary_;    // its temporary name, while it has one
};

}  // namespace qx

#endif  // QX_CLI_RUN_REPORT_H_
