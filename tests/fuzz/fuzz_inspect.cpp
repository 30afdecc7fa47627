// Feeds arbitrary files to the inspector's checks and both report forms.
// Besides not crashing, the verdict must be consistent: ok exactly when no
// check failed, every failure and the human report printable text, the JSON
// report valid JSON, and a file whose SHA-256 and CRC are then put right
// must fail the same checks less those two, with the same details.
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "inspect/inspect.h"
#include "inspect/report.h"
#include "json_report_testutil.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "support/escape.h"

namespace qx {
namespace {

using test::jsonReport;

[[noreturn]] void fail(const std::string& what) { fuzzFail("fuzz_inspect", what); }

bool printable(std::string_view text, bool lineBreaks) {
  for (const unsigned char c : text) {
    if ((c < 0x20 || c > 0x7e) && !(lineBreaks && c == '\n')) return false;
  }
  return true;
}

/// The path the file is inspected under: named after the identifier it
/// carries when that can be a file name, so that both outcomes of the
/// identifier check are reached.
std::string pathFor(const uint8_t* data, size_t size) {
  const std::string fallback = "fuzz/keyfile.kdb";
  if (size < kKdbHeaderSize + kCaRecDeviceId) return fallback;
  const uint8_t* record = data + kKdbHeaderSize;
  const uint32_t idLen = loadLe32(record + kCaRecDeviceIdSize);
  if (idLen > kCaDeviceIdMax || kKdbHeaderSize + kCaRecDeviceId + idLen > size) return fallback;
  const std::string id(reinterpret_cast<const char*>(record + kCaRecDeviceId), idLen);
  if (!printable(id, false) || id.find('/') != std::string::npos) return fallback;
  return "fuzz/" + id + ".kdb";
}

InspectContext& context() { return fuzzInspectContext("fuzz_inspect"); }

bool isDigestCheck(const InspectFailure& f) { return f.check == "header.sha256" || f.check == "header.crc"; }

void checkReport(const KeyFileReport& report) {
  if (report.ok != report.failures.empty()) fail("ok disagrees with the failures");
  for (const InspectFailure& f : report.failures) {
    if (f.check.empty() || !printable(f.check, false) || !printable(f.message, false)) {
      fail("failure text is not printable: " + f.check);
    }
  }
  for (const bool quiet : {false, true}) {
    const std::string human = humanReport(report, quiet);
    if (!printable(human, true) || human.empty() || human.back() != '\n') fail("human report is not printable text");
    const std::string verdict = escapeToAscii(report.path) + (report.ok ? ": ok\n" : ": FAILED: ");
    if (human.compare(0, verdict.size(), verdict) != 0) fail("human report does not start with the verdict");
    const std::string json = jsonReport({report}, quiet);
    if (!nlohmann::json::accept(json)) fail("JSON report does not parse");
  }
}

/// The same report without the two digest failures.
KeyFileReport withoutDigests(KeyFileReport report) {
  std::vector<InspectFailure> kept;
  for (const InspectFailure& f : report.failures) {
    if (!isDigestCheck(f)) kept.push_back(f);
  }
  report.failures = std::move(kept);
  report.ok = report.failures.empty();
  return report;
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  const std::string path = pathFor(data, size);
  const KeyFileReport raw = inspectKeyFile(context(), path, data, size);
  checkReport(raw);
  if (size < kKeyFileSize) return 0;

  std::vector<uint8_t> mended(data, data + size);
  SHA256(mended.data() + kKdbHeaderSize, CA_RECORD_SIZE, mended.data() + offsetof(KdbHeader, recordSha256));
  storeLe32(mended.data() + kKdbCrcCovered, CRC32(mended.data(), kKdbCrcCovered, nullptr));
  if (std::equal(mended.begin(), mended.end(), data)) return 0;
  const KeyFileReport fixed = inspectKeyFile(context(), path, mended.data(), mended.size());
  checkReport(fixed);
  for (const InspectFailure& f : fixed.failures) {
    if (isDigestCheck(f)) fail("digest still fails once mended: " + f.check);
  }
  // Mending rewrites the digest the header holds, which the report shows.
  KeyFileReport unmended = withoutDigests(raw);
  unmended.recordSha256 = fixed.recordSha256;
  if (jsonReport({unmended}, false) != jsonReport({fixed}, false)) {
    fail("mending the digests changed more than the digest failures");
  }
  return 0;
}
