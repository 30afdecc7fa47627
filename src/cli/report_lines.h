// The run report's JSON objects: one per keybox, one per failed data file,
// and the closing one with the run's facts and counts.
#ifndef QX_CLI_REPORT_LINES_H_
#define QX_CLI_REPORT_LINES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/outcome.h"

namespace qx {

/// One data file as the run read it: its name on the command line, the
/// SHA-256 of the bytes read from it (lowercase hex; a read that stopped
/// early hashes what it took), how many bytes that was and how many keyboxes
/// it held.
struct DataFileFacts {
  std::string name;
  std::string sha256;
  uint64_t bytes = 0;
  uint32_t keyboxes = 0;
};

/// What made a report, as its closing object gives it: a check run or not,
/// the packer's version, when the run started (RFC 3339, UTC), the options
/// that change what is written, and the run key's identity (the first 8
/// bytes of its SHA-256 as hex, which every key file's header lets one
/// compute, never the key).
struct RunFacts {
  bool check = false;
  std::string version;
  std::string started;
  std::string outDir;
  bool strict = false;
  bool noClobber = false;
  bool skipExisting = false;
  bool sync = false;
  std::string trust;        // the trust bundle named on the command line; empty: none
  std::string trustSha256;  // its SHA-256 as read, hex
  std::string runKeyId;
};

/// The counts of the objects a report holds, kept as each is added, so that
/// the closing object always agrees with the lines before it. `replaced`
/// counts written key files that a later keybox of the run replaced (the
/// later object carries the replacement), so written - replaced of the
/// run's key files are on disk.
struct ReportCounts {
  uint32_t written = 0;
  uint32_t replaced = 0;
  uint32_t skipped = 0;
  uint32_t failed = 0;
  uint32_t present = 0;
  uint32_t dataFilesWithErrors = 0;
};

/// The JSON object of one keybox: data_file, index, device_id, status
/// ("written", "present", "skipped" or "failed"), warnings (when it has
/// any, each as on standard error without `Warning: keybox "<id>" `), then
/// key_file and record_sha256 (lowercase hex) when written or present, or
/// reason (and key_file and line for a failed one, when known). A reason's
/// closing line break is left out. No line break at the end.
std::string reportKeyboxLine(const KeyboxOutcome& keybox);

/// The JSON object of a data file that could not be read or that failed as a
/// whole: data_file, status "error", reason.
std::string reportDataFileErrorLine(std::string_view dataFile, std::string_view reason);

/// The closing JSON object: the counts, exit_status, check, version,
/// started, ended, interrupted (the signal's name, only for a stopped run),
/// out_dir, strict, no_clobber, skip_existing, sync, trust (null, or its
/// file and sha256), run_key_id and data_files.
std::string reportClosingLine(const ReportCounts& counts, const RunFacts& facts,
                              const std::vector<DataFileFacts>& dataFiles, int exitStatus, std::string_view ended,
                              std::string_view interrupted = {});

/// A time as RFC 3339 in UTC, to the second ("2027-01-03T06:10:00Z").
std::string rfc3339Utc(int64_t secondsSinceEpoch);

/// The name of a termination signal ("SIGTERM"), or "signal N".
std::string signalName(int signal);

}  // namespace qx

#endif  // QX_CLI_REPORT_LINES_H_
