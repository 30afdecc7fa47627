#ifndef QX_CLI_DRIVER_H_
#define QX_CLI_DRIVER_H_

#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "cli/packer_run.h"
#include "cli/reporter.h"
#include "keyfile/file_system.h"
#include "support/version.h"

namespace qx {

/// The process entry: returns the exit status. 0 when every data file was
/// read and every keybox became its key file, 1 when the run got through but
/// something failed, 255 for a command line or run key that stops the run.
int runPacker(int argc, char** argv);
/// The same with the run's files (the output directory's, the report's)
/// made through fs instead of the real file system: for the tests, which
/// make chosen calls fail. (--check still runs on a CheckFileSystem over it.)
int runPacker(int argc, char** argv, FileSystem& fs);

/// Prints "qxpacker: <w> key files written, <s> keyboxes skipped, <f> data
/// files with errors" on standard error; "key files would be written" for a
/// check run.
void printRunSummary(Reporter& reporter, const RunTally& tally, bool check = false);

/// parseCmdArgs's result for --version/-V, which prints kVersionText.
inline constexpr int32_t kShowVersion = 2;
inline constexpr char kVersionText[] = "qxpacker " QX_VERSION "\n";

/// Takes the command line into run.settings (reading it into
/// run.commandLine unless it holds these arguments already), pre-scanning
/// each data file as it meets it. Returns 1 for the usage text, kShowVersion
/// for the version line, -1 when the run stops (after its message), 0 (after
/// the run summary) when it goes on.
int32_t parseCmdArgs(PackerRun& run, int argc, char** argv);
/// The usage text, on standard output.
void printUsage(Reporter& reporter);
std::string usageText();
/// Fills count bytes of out from device. 0 on success, -1 on failure.
int32_t randomData(int32_t count, uint8_t* out, const char* device = "/dev/urandom");
int32_t qxsGetHeaderSize();

/// Packs every data file of the command line (run.commandLine, read
/// unless it holds these arguments already), in order, with
/// run.settings.jobs workers: reads each one, converts and writes its
/// keyboxes, and commits them in input order. Returns 0.
int32_t qxsWriteData(PackerRun& run, int argc, char** argv, int32_t headerSize);

}  // namespace qx

#endif  // QX_CLI_DRIVER_H_
