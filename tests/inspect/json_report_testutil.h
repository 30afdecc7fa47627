// The whole JSON array for a list of qxinspect's reports, for the tests and
// the fuzzer that compare reports by their JSON.
#ifndef QX_TESTS_JSON_REPORT_TESTUTIL_H_
#define QX_TESTS_JSON_REPORT_TESTUTIL_H_

#include <string>
#include <vector>

#include "inspect/report.h"

namespace qx::test {

/// The array as qxinspect --json streams it, with JsonArrayWriter, one
/// element (jsonElement) a report. Ends with a line break.
inline std::string jsonReport(const std::vector<KeyFileReport>& reports, bool quiet) {
  JsonArrayWriter writer;
  std::string out;
  for (const KeyFileReport& r : reports) out += writer.add(jsonElement(r, quiet));
  return out + writer.finish();
}

}  // namespace qx::test

#endif  // QX_TESTS_JSON_REPORT_TESTUTIL_H_
