// qxinspect's two output forms of a key file report.
#ifndef QX_INSPECT_REPORT_H_
#define QX_INSPECT_REPORT_H_

#include <string>
#include <vector>

#include "inspect/inspect.h"

namespace qx {

/// The human form of one report: "<path>: ok" or "<path>: FAILED: <check>:
/// <message>" for the first failure, then, unless quiet, the time stamp, the
/// identifier, each key and each certificate, and any further failures.
/// Bytes read from the file are shown escaped. Ends with a line break.
std::string humanReport(const KeyFileReport& report, bool quiet);

/// One JSON document for all reports: an array holding per file its path, ok,
/// its failures and, unless quiet, the details. Ends with a line break.
std::string jsonReport(const std::vector<KeyFileReport>& reports, bool quiet);

}  // namespace qx

#endif  // QX_INSPECT_REPORT_H_
