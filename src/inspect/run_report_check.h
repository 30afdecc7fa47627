// qxinspect --report: the packer's run report held against a directory of key files.
#ifndef QX_INSPECT_RUN_REPORT_CHECK_H_
#define QX_INSPECT_RUN_REPORT_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inspect/inspect.h"

namespace qx {

/// One key file a run report says was written: the name it has in its
/// directory (the last part of key_file), the keybox's identifier, the
/// digest its header should carry (lowercase hex; empty when the object
/// gives none) and the report line that said so, counted from 1. Names and
/// identifiers hold the bytes the packer had: a \u0080 to \u00ff escape in
/// the report stands for one such byte, not for a character.
struct WrittenKeyFile {
  std::string name;
  std::string deviceId;
  std::string recordSha256;
  size_t line = 0;
};

/// The `written` and `present` objects of one run report (JSON Lines), one
/// per key file name: when a name is written twice in a run the later keybox
/// replaced the earlier one's file, so the later line counts. The other
/// objects (skipped, failed, a data file's error) are counted, and the
/// closing object's counts are held against those of the objects before it.
class WrittenKeyFiles {
 public:
  /// Reads the report at path, named `shown` in messages (escaped already):
  /// a regular file only, never through a final symbolic link, never waiting
  /// on a FIFO. False with the reason when it cannot be read, a line is not a
  /// JSON object, or a written or present object lacks its key_file,
  /// device_id or record_sha256 string ("<shown> line 3: written object
  /// without record_sha256") or has a record_sha256 that is not 64 lowercase
  /// hex digits.
  bool read(const std::string& path, const std::string& shown, std::string* error);
  /// Takes one line of the report, numbered from 1, as read() does.
  bool addLine(std::string_view line, size_t number, const std::string& shown, std::string* error);

  /// The index in files() of the key file named name, if the report has it.
  std::optional<size_t> find(const std::string& name) const;
  const std::vector<WrittenKeyFile>& files() const { return files_; }

  /// Why the report is no whole report of a run, or empty: no closing object
  /// (cut short), objects after it, or a count of it (written, replaced,
  /// skipped, failed, present, data_files_with_errors) that the objects
  /// before it do not give.
  std::string incomplete() const;
  /// The signal that stopped the run, as its closing object names it;
  /// empty for a run that ended.
  const std::string& interrupted() const { return closing_.interrupted; }

 private:
  struct Closing {
    bool seen = false;
    size_t line = 0;
    int64_t counts[6] = {};  // as kCountNames orders them; -1: not a count
    size_t objectsAfter = 0;
    std::string interrupted;
  };
  std::vector<WrittenKeyFile> files_;
  std::unordered_map<std::string, size_t> byName_;
  int64_t counted_[6] = {};  // the objects before the closing one, as its counts order them
  Closing closing_;
};

/// The failure of a key file in the directory that the report does not
/// name ("report.unexpected").
std::optional<InspectFailure> unexpectedKeyFile(const std::string& report);

/// The verdicts on the report itself, as elements for path (the report's
/// name as given): "report.incomplete" when it is no whole report of a run,
/// "report.interrupted" when its run was stopped; none for a whole report.
std::vector<KeyFileReport> reportVerdicts(const WrittenKeyFiles& written, const std::string& path,
                                          const std::string& report);

/// The failure of a key file the report names, or none: its digest (as
/// KeyFileReport::recordSha256 holds it) must be the one the report gives.
/// `report` is the report's name as shown.
std::optional<InspectFailure> compareWithReport(const WrittenKeyFile& written,
                                                const std::optional<std::string>& recordSha256,
                                                const std::string& report);

/// The report of a key file the run report names that the directory does
/// not hold, at dirPrefix + its name: a failure "report.missing".
KeyFileReport missingKeyFile(const WrittenKeyFile& written, const std::string& dirPrefix, const std::string& report);

}  // namespace qx

#endif  // QX_INSPECT_RUN_REPORT_CHECK_H_
