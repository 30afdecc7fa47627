#ifndef QX_CLI_DRIVER_H_
#define QX_CLI_DRIVER_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/version.h"

namespace qx {

enum DataFileType : int32_t { Binary = 0, Text = 1, Keybox = 2 };

// Run-wide settings, fixed once the command line is read.
extern int32_t filetype;
extern const char* const typename_[3];  // "BINARY", "TEXT", "KEYBOX"
extern std::string output;
extern int32_t datafilenum;
extern const int32_t totalkeynum;   // key capacity: sizes the header's slot bitmap
extern const int32_t flashkeynum;   // key capacity stored in every header
extern int32_t perkeysize;
extern uint8_t aeskey[16];          // the run key

/// The process entry: returns the exit status. 0 when every data file was
/// read and every keybox became its key file, 1 when the run got through but
/// something failed, 255 for a command line or run key that stops the run.
int runPacker(int argc, char** argv);

/// Puts the settings back to their start-of-process values and forgets the
/// data files reported by the last parseCmdArgs.
void resetRunSettings();

/// Opens a data file for reading without blocking on it: anything that is not
/// a regular file (a directory, a FIFO, a device) is refused. Returns the
/// stream, or null with the reason (the system's error text) in *error.
std::FILE* openDataFile(const char* path, std::string* error);

/// Prints "qxpacker: <w> key files written, <s> keyboxes skipped, <f> data
/// files with errors" on standard error from runTally.
void printRunSummary();

/// parseCmdArgs's result for --version/-V, which prints kVersionText.
inline constexpr int32_t kShowVersion = 2;
inline constexpr char kVersionText[] = "qxpacker " QX_VERSION "\n";

/// The flags that change what a run prints before its first walk over the
/// arguments: --version/-V (the version line and nothing else) and
/// --quiet/-q. Read with the same classification as both walks, stopping at
/// the end of the options ("--") and wherever parseCmdArgs would stop the
/// run: "--help", an unknown option, an option without its value, a
/// rejected type word. Whichever of --version, --help or a command-line
/// error comes first decides the run.
struct EarlyFlags {
  bool version = false;
  bool quiet = false;
};
EarlyFlags readEarlyFlags(int argc, char** argv);

/// Reads the command line, pre-scanning each data file as it meets it.
/// Returns 1 for the usage text, kShowVersion for the version line, -1 when
/// the run stops, 0 (after the run summary) when it goes on.
int32_t parseCmdArgs(int argc, char** argv);
void printUsage();
/// Fills count bytes of out from device. 0 on success, -1 on failure.
int32_t randomData(int32_t count, uint8_t* out, const char* device = "/dev/urandom");
int32_t qxsGetHeaderSize();
int32_t qxsWriteData(int argc, char** argv, int32_t headerSize);

}  // namespace qx

#endif  // QX_CLI_DRIVER_H_
