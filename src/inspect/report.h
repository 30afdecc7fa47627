// qxinspect's two output forms of a key file report.
#ifndef QX_INSPECT_REPORT_H_
#define QX_INSPECT_REPORT_H_

#include <string>
#include <cstddef>
#include <vector>

#include "inspect/inspect.h"

namespace qx {

/// The human form of one report: "<path>: ok" or "<path>: FAILED: <check>:
/// <message>" for the first failure, then, unless quiet, the time stamp, the
/// identifier, each key and each certificate, and any further failures.
/// The path and the bytes read from the file are shown escaped (escapeToAscii),
/// so no name or identifier can put a control character on the terminal or
/// a line of its own into the output. Ends with a line break.
std::string humanReport(const KeyFileReport& report, bool quiet);

/// One report as an element of qxinspect's JSON array: an object with its
/// path, ok, its failures and, unless quiet, the details, laid out as the
/// array's element (each line indented by two spaces), with no separator and
/// no line break around it.
std::string jsonElement(const KeyFileReport& report, bool quiet);

/// Writes the JSON array element by element, as each report is done, so that
/// no report needs to be held until the end; the bytes are those of the whole
/// array dumped at once.
struct JsonArrayWriter {
  size_t written = 0;

  /// What to write for the next element: the opening bracket or a separator,
  /// then the element.
  std::string add(const std::string& element);
  /// What to write after the last element: the closing bracket and a line
  /// break ("[]" and a line break for an empty array).
  std::string finish() const;
};

/// The closing counts of a run: every key file given or found in a directory
/// is passed, failed or not read (could not be opened or read, or was not a
/// regular file); an argument that gave no file (an empty directory) is none
/// of them. `missing` counts the key files a run report names that were not
/// found, and is shown only when a run report was checked.
struct InspectTotals {
  size_t passed = 0;
  size_t failed = 0;
  size_t notRead = 0;
  size_t missing = 0;
  bool checkedReport = false;
};

/// The human closing line: "qxinspect: <files> files, <p> passed, <f>
/// failed", then ", <n> not read" when some were not, and ", <m> missing"
/// when a run report was checked. Ends with a line break.
std::string humanTotals(const InspectTotals& totals);

/// The closing object as an element of the JSON array (as jsonElement lays
/// one out): files, passed, failed, not_read, and missing when a run report
/// was checked.
std::string jsonTotals(const InspectTotals& totals);

}  // namespace qx

#endif  // QX_INSPECT_REPORT_H_
