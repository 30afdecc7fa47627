// Opening, pre-scanning and packing the data files of a run.
#ifndef QX_CLI_DATA_FILES_H_
#define QX_CLI_DATA_FILES_H_

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "cli/packer_run.h"

namespace qx {

class Pipeline;
class ReadDigest;

/// Opens a data file for reading. With stream null, anything that is not a
/// regular file (a directory, a FIFO, a device) is refused and the open
/// never blocks; else a pipe, FIFO or character device is taken too, as a
/// stream (*stream set; a FIFO waits for its writer), and "-" is standard
/// input, always a stream. With digest, every byte read through the file
/// passes through the *digest it sets. With fd, *fd is the descriptor the
/// file reads (which a digest's FILE hides), open while the file is.
/// Returns the file, or null with the reason (the system's error text) in
/// *error; throws std::bad_alloc when the digest's stream cannot be had.
std::FILE* openDataFile(const char* path, std::string* error, bool* stream = nullptr,
                        std::shared_ptr<ReadDigest>* digest = nullptr, int* fd = nullptr);

/// Which stream a data file names: its device and inode, taken with stat
/// (which neither opens nor reads it, so a FIFO does not wait for its
/// writer), for telling two names of one stream apart. A stream here is a
/// pipe or FIFO, whose every open reads the same bytes, or whatever standard
/// input reads (a terminal too); a regular file is opened afresh for each
/// name and read from its start, and a name that cannot be looked at is no
/// stream.
struct StreamIdentity {
  bool stream = false;
  bool standardInput = false;  // the stream standard input reads
  dev_t dev = 0;
  ino_t ino = 0;
};
StreamIdentity streamIdentityOf(const ArgStep& step);

/// The refusal of a data file that names a stream an earlier one names
/// (earlier holds their identities): "-" and /dev/stdin, /proc/self/fd/0,
/// two names of one FIFO. Both reads would take bytes from the one stream,
/// each seeing a broken document. Empty when it names no stream named before.
std::string repeatedStreamRefusal(const StreamIdentity& identity, const ArgStep& step,
                                  const std::vector<std::pair<StreamIdentity, const ArgStep*>>& earlier);

/// Pre-scans the data file of step (its declared count); an unreadable one
/// is reported and remembered, so that packing does not report it a second
/// time. A stream stays open, with what the pre-scan read of it, for its
/// full read. run.prescanFailures and run.streams are sized for the command
/// line.
void prescanDataFile(PackerRun& run, const ArgStep& step);

/// Reads every data file of run.commandLine, in its order, into pipeline:
/// a stream from where its pre-scan stopped, anything else opened anew.
void packDataFiles(PackerRun& run, Pipeline& pipeline);

/// Threads that parse pieces of a data file for a run of jobs jobs: none
/// for one job.
int parserThreadsFor(int jobs);

}  // namespace qx

#endif  // QX_CLI_DATA_FILES_H_
