// qxinspect --report: the packer's run report held against a directory of key files.
#ifndef QX_INSPECT_RUN_REPORT_CHECK_H_
#define QX_INSPECT_RUN_REPORT_CHECK_H_

#include <cstddef>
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

/// The `written` objects of one run report (JSON Lines), one per key file
/// name: when a name is written twice in a run the later keybox replaced the
/// earlier one's file, so the later line counts. Every other object
/// (skipped, failed, a data file's error, the closing totals) is passed over.
class WrittenKeyFiles {
 public:
  /// Reads the report at path, named `shown` in messages (escaped already).
  /// False with the reason when it cannot be read or a line is not a JSON
  /// object, or is a written object without a key_file and device_id
  /// string or with a record_sha256 that is not 64 lowercase hex digits
  /// ("<shown> line 3: ...").
  bool read(const std::string& path, const std::string& shown, std::string* error);
  /// Takes one line of the report, numbered from 1, as read() does.
  bool addLine(std::string_view line, size_t number, const std::string& shown, std::string* error);

  /// The index in files() of the key file named name, if the report has it.
  std::optional<size_t> find(const std::string& name) const;
  const std::vector<WrittenKeyFile>& files() const { return files_; }

 private:
  std::vector<WrittenKeyFile> files_;
  std::unordered_map<std::string, size_t> byName_;
};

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
