#ifndef QX_CLI_DRIVER_H_
#define QX_CLI_DRIVER_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "cli/outcome.h"
#include "cli/run_report.h"
#include "keybox/reader.h"
#include "keyfile/temp_file.h"

#include "support/job_count.h"
#include "support/version.h"

namespace qx {

enum DataFileType : int32_t { Binary = 0, Text = 1, Keybox = 2 };

inline constexpr const char* typename_[3] = {"BINARY", "TEXT", "KEYBOX"};
inline constexpr int32_t totalkeynum = 100000;  // key capacity: sizes the header's slot bitmap
inline constexpr int32_t flashkeynum = 100000;  // key capacity stored in every header

/// Run-wide settings, fixed once the command line is read.
struct RunSettings {
  int32_t filetype = Keybox;
  std::string output = "./result.kdb";
  int32_t datafilenum = 0;
  int32_t perkeysize = CA_RECORD_SIZE;
  bool quiet = false;  // --quiet: no progress and no diagnostic lines
  int jobs = 1;        // -j: worker threads that convert and write
  std::string report;  // --report: the run report's path; empty for none
  bool check = false;  // --check: a dry run, nothing written
  bool strict = false;  // --strict: every warning about a keybox refuses it
  bool sync = false;   // --sync: key files and their names on the disk as they are reported
  std::string outDir = "out";  // --out-dir: where the key files go
  bool noClobber = false;      // --no-clobber: a key file from before the run refuses its keybox
};

/// A data file read once, as a stream (standard input, a pipe, a FIFO, a
/// character device): open from its pre-scan to its full read, with the
/// bytes the pre-scan took, which the full read reads first.
struct DataStream {
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file;
  std::string head;
};

/// Counts kept across the whole run for the closing summary and the exit
/// status: key files written, keyboxes skipped (refused, or their key file
/// not written), and data files that could not be read, had an XML error or
/// declared another count than they hold.
struct RunTally {
  uint32_t keyFilesWritten = 0;
  uint32_t keyboxesSkipped = 0;
  uint32_t dataFilesWithErrors = 0;
};

/// Everything one run of the packer keeps from its start to its end. Only
/// the command line and the committer change it, one at a time: the
/// settings while the command line is read, the rest as each keybox and data
/// file is committed.
struct PackerRun {
  RunSettings settings;
  RunTally tally;
  ReaderState reader;  // what the reads carry from one data file to the next
  /// Why the first walk could not open a data file, by argument index;
  /// empty for one it could. The parse walk does not report these again.
  std::vector<std::string> prescanFailures;
  /// The data files read as streams, by argument index; empty for the others.
  std::vector<DataStream> streams;
  uint8_t aeskey[16] = {};  // the run key
  /// Told every keybox's outcome in input order, when set.
  std::function<void(const KeyboxOutcome&)> onOutcome;
  RunReport* report = nullptr;  // --report, while it can still be written
  /// Where runPacker registers the run's temporary files for its signal
  /// handlers (the report's and the key files'); null: qxsWriteData makes
  /// its own and handles the signals while it packs.
  TempFileRegistry* tempFiles = nullptr;
  bool reportLost = false;      // the report could not be written: a run error
  bool syncFailed = false;      // --sync could not put out's names on the disk: a run error
  bool outOfMemory = false;     // the run ended early for want of memory: a run error
};

/// The process entry: returns the exit status. 0 when every data file was
/// read and every keybox became its key file, 1 when the run got through but
/// something failed, 255 for a command line or run key that stops the run.
int runPacker(int argc, char** argv);

/// Opens a data file for reading. With stream null, anything that is not a
/// regular file (a directory, a FIFO, a device) is refused and the open
/// never blocks; else a pipe, FIFO or character device is taken too, as a
/// stream (*stream set; a FIFO waits for its writer), and "-" is standard
/// input, always a stream. Returns the file, or null with the reason (the
/// system's error text) in *error.
std::FILE* openDataFile(const char* path, std::string* error, bool* stream = nullptr);

/// Prints "qxpacker: <w> key files written, <s> keyboxes skipped, <f> data
/// files with errors" on standard error; "key files would be written" for a
/// dry run.
void printRunSummary(const RunTally& tally, bool dryRun = false);

/// parseCmdArgs's result for --version/-V, which prints kVersionText.
inline constexpr int32_t kShowVersion = 2;
inline constexpr char kVersionText[] = "qxpacker " QX_VERSION "\n";

/// The flags that change what a run prints before its first walk over the
/// arguments: --version/-V (the version line and nothing else), --quiet/-q,
/// and a last --report whose value is "-" (the report on standard output,
/// which then carries nothing else). Read with the same classification as both walks, stopping at
/// the end of the options ("--") and wherever parseCmdArgs would stop the
/// run: "--help", an unknown option, an option without its value, a
/// rejected type word or job count. Whichever of --version, --help or a
/// command-line error comes first decides the run.
struct EarlyFlags {
  bool version = false;
  bool quiet = false;
  bool reportToStdout = false;
};
EarlyFlags readEarlyFlags(int argc, char** argv);

/// Reads the command line into run.settings, pre-scanning each data file as
/// it meets it. Returns 1 for the usage text, kShowVersion for the version
/// line, -1 when the run stops, 0 (after the run summary) when it goes on.
int32_t parseCmdArgs(PackerRun& run, int argc, char** argv);
void printUsage();
/// Fills count bytes of out from device. 0 on success, -1 on failure.
int32_t randomData(int32_t count, uint8_t* out, const char* device = "/dev/urandom");
int32_t qxsGetHeaderSize();

/// Packs every data file of the command line, in order, with
/// run.settings.jobs workers: reads each one, converts and writes its
/// keyboxes, and commits them in input order. Returns 0.
int32_t qxsWriteData(PackerRun& run, int argc, char** argv, int32_t headerSize);

}  // namespace qx

#endif  // QX_CLI_DRIVER_H_
