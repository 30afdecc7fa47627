// What one run of the packer keeps from its start to its end.
#ifndef QX_CLI_PACKER_RUN_H_
#define QX_CLI_PACKER_RUN_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "carecord/chain_verify.h"
#include "cli/command_line.h"
#include "cli/outcome.h"
#include "cli/reporter.h"
#include "cli/run_report.h"
#include "keybox/reader.h"
#include "keyfile/file_system.h"
#include "keyfile/temp_file.h"

namespace qx {

class ReadDigest;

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
  bool check = false;  // --check: the run on a file system that makes nothing
  bool strict = false;  // --strict: every warning about a keybox refuses it
  bool sync = false;   // --sync: key files and their names on the disk as they are reported
  std::string outDir = "out";  // --out-dir: where the key files go
  bool noClobber = false;      // --no-clobber: a key file from before the run refuses its keybox
  bool skipExisting = false;   // --skip-existing: a key file from before the run is left, its keybox "present"
  /// --trust: the trust bundle's name and the SHA-256 of its bytes as read
  /// (hex), for the report's closing object; empty without one.
  std::string trust;
  std::string trustSha256;
};

/// A data file read once, as a stream (standard input, a pipe, a FIFO, a
/// character device): open from its pre-scan to its full read, with the
/// bytes the pre-scan took, which the full read reads first.
struct DataStream {
  struct Closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
  };
  std::unique_ptr<std::FILE, Closer> file;
  std::string head;
  std::shared_ptr<ReadDigest> digest;  // of every byte read of it, the pre-scan's too
  int fd = -1;  // the descriptor file reads, open while it is
};

/// Counts kept across the whole run for the closing summary and the exit
/// status: key files written (and of those, how many a later keybox of the
/// run replaced), keyboxes skipped (refused, or their key file not
/// written), key files found present by --skip-existing, and data files
/// that could not be read, had an XML error or declared another count than
/// they hold.
struct RunTally {
  uint32_t keyFilesWritten = 0;
  uint32_t keyboxesSkipped = 0;
  uint32_t dataFilesWithErrors = 0;
  uint32_t keyFilesReplaced = 0;
  uint32_t keyFilesPresent = 0;
};

/// Everything one run of the packer keeps from its start to its end. Only
/// the command line and the committer change it, one at a time: the
/// settings while the command line is read, the rest as each keybox and data
/// file is committed.
struct PackerRun {
  CommandLine commandLine;  // read once
  RunSettings settings;
  /// What every chain must show beyond its names: set once the command line
  /// is read (its roots read from --trust and kept in trustRoots).
  ChainPolicy chain;
  TrustRoots trustRoots;
  RunTally tally;
  ReaderState reader;  // what the reads carry from one data file to the next
  /// Why the pre-scan could not open a data file, by argument index; empty
  /// for one it could. Packing does not report these again.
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
  /// What the run makes its files through (the output directory's, the
  /// report's); null: the real file system. --check runs the output
  /// directory on a CheckFileSystem over it.
  FileSystem* fileSystem = nullptr;
  bool reportLost = false;      // the report could not be written: a run error
  bool syncFailed = false;      // --sync could not put out's names on the disk: a run error
  bool outDirRefused = false;   // out was refused before packing (another user's link; --strict, others can write)
  bool outOfMemory = false;     // the run ended early for want of memory: a run error
  Reporter reporter;  // all the run prints
};

}  // namespace qx

#endif  // QX_CLI_PACKER_RUN_H_
