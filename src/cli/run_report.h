#ifndef QX_CLI_RUN_REPORT_H_
#define QX_CLI_RUN_REPORT_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/outcome.h"
#include "cli/report_lines.h"
#include "keyfile/file_system.h"
#include "keyfile/temp_file.h"

namespace qx {

/// The run report of --report FILE: JSON Lines, one object per keybox and per
/// failed data file in input order, each handed to the system as soon as it
/// is added, then the closing object with the run's facts and the counts of
/// the objects before it.
///
/// FILE's directory is opened once and everything after is done relative to
/// it; FILE itself is never followed. A FILE that is a regular file or does
/// not exist is replaced in one step when the report is finished: FILE is
/// either an earlier report, left as it was, or this run's whole report. The
/// report is built in an anonymous file (O_TMPFILE, mode 0600: the report
/// names every device of the batch) in that directory, linked under a
/// temporary name (".<name>.report.XXXXXX", no key file's shape) and renamed
/// over FILE by finish(); no signal or kill can leave it behind. Where the
/// file system has no anonymous files it is made under that temporary name at
/// once, registered for the termination signal handlers to remove.
///
/// A FILE that is a symbolic link is refused ("is a symbolic link"): the
/// link and whatever it leads to stay as they are. A character device
/// (/dev/null) or a FIFO owned by the runner is written through, opened
/// without blocking ("no reader" for a FIFO nobody reads); anything else is
/// refused (another user's FIFO, a socket, a directory). A descriptor handed
/// to openDescriptor (standard output) is written through.
///
/// The first failure, at any step, removes the temporary file and closes the
/// report: it is then no longer open, and the call that failed says why
/// ("cannot write report <FILE>: <reason>", FILE escaped for a message line);
/// the run decides what a missing report means. It prints nothing. Lines
/// may come from one thread while the termination signal's thread finishes
/// the report (finishInterrupted): a lock keeps them apart.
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
  /// or path is refused. Made, written, synced and renamed through fs, which
  /// must outlive the report.
  bool open(const std::string& path, TempFileRegistry* tempFiles, std::string* error, bool anonymous = true,
            FileSystem& fs = realFileSystem());
  /// Writes the report through fd, which it then owns, named `name` in
  /// messages; a negative fd is a descriptor that could not be had, errno's
  /// value in err.
  bool openDescriptor(int fd, int err, const std::string& name, std::string* error);
  /// Whether lines may be added: opened, and nothing has failed or finished.
  bool isOpen() const;

  /// The temporary file's name while it has one (empty otherwise: an
  /// anonymous file, or a report written through).
  std::string temporaryPath() const;

  /// What the closing object says of the run; the data files are added as
  /// each is read (addDataFile).
  void setFacts(RunFacts facts);
  void addDataFile(DataFileFacts file);

  bool addKeybox(const KeyboxOutcome& keybox, std::string* error);
  /// A keybox's line made beforehand by reportKeyboxLine, with its status.
  bool addKeyboxLine(std::string line, const KeyboxOutcome& keybox, std::string* error);
  bool addDataFileError(std::string_view dataFile, std::string_view reason, std::string* error);

  /// The counts of the objects added so far.
  ReportCounts counts() const;

  /// Adds the closing object (ended now), puts the data on the disk first
  /// when sync is set (fdatasync of a file, and fsync of FILE's directory
  /// after the rename), and puts the report in place. Closes the report
  /// whatever happens.
  bool finish(int exitStatus, bool sync, std::string* error);

  /// finish() for a run a termination signal stops, on the signal's thread:
  /// the closing object says "interrupted" with the signal's name and 128 +
  /// the signal as the exit status. The lock stays taken, so that no line
  /// comes after: the process ends next. A report already finished or lost
  /// is left alone, and so is one whose lock is not had within a few seconds
  /// (a line stuck in a write to a FIFO nobody reads).
  void finishInterrupted(int signal, bool sync);

  /// Removes the temporary file and closes the report: for a run that ends
  /// without a closing line.
  void abandon();

 private:
  bool openLocked(const std::string& path, bool anonymous, std::string* error);
  bool openThrough(std::string* error);
  bool makeTemporary(bool linkFd, int* err);
  bool addLineLocked(std::string line, std::string* error);
  void countLocked(const KeyboxOutcome& keybox);
  bool finishLocked(int exitStatus, bool sync, std::string_view interrupted, std::string* error);
  bool fail(int err, std::string* error);
  bool failWith(const char* reason, std::string* error);
  void abandonLocked();

  mutable std::timed_mutex mutex_;
  FileSystem* fs_ = &realFileSystem();  // what the report's file goes through
  int fd_ = -1;                   // the report's file, open while lines may be added
  int dirFd_ = -1;                // FILE's directory, while the report replaces FILE
  std::string path_;              // FILE, as the command line has it
  std::string name_;              // FILE's last component, in dirFd_
  bool replaces_ = false;         // name_ is replaced at the end (not written through)
  std::string tempName_;          // the temporary name in dirFd_, while it exists
  std::string tempPath_;          // the same with FILE's directory, as registered
  TempFileRegistry* tempFiles_ = nullptr;
  TempFileRegistry* registeredIn_ = nullptr;  // where tempPath_ is registered, if anywhere
  int slot_ = -1;
  ReportCounts counts_;
  RunFacts facts_;
  std::vector<DataFileFacts> dataFiles_;
};

}  // namespace qx

#endif  // QX_CLI_RUN_REPORT_H_
