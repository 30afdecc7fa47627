// Opening, pre-scanning and packing the data files of a run.
#ifndef QX_CLI_DATA_FILES_H_
#define QX_CLI_DATA_FILES_H_

#include <cstdio>
#include <memory>
#include <string>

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
/// passes through the *digest it sets. Returns the file, or null with the
/// reason (the system's error text) in *error.
std::FILE* openDataFile(const char* path, std::string* error, bool* stream = nullptr,
                        std::shared_ptr<ReadDigest>* digest = nullptr);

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
