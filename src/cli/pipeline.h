#ifndef QX_CLI_PIPELINE_H_
#define QX_CLI_PIPELINE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "cli/committer.h"
#include "cli/driver.h"
#include "cli/pack_job.h"
#include "cli/worker.h"
#include "keybox/reader.h"
#include "keyfile/writer.h"

namespace qx {

/// The stages of a run wired together: the reader fills a job, a worker
/// converts, serialises and writes its keybox under a temporary name, the
/// committer prints it, renames the key file into place and counts it, one
/// job after another, in input order.
///
///   reader --(PackJob)--> worker --(PackJob)--> committer
///
/// The reader side (the KeyboxSink calls and the file events) is for the
/// thread that owns the pipeline.
class Pipeline : public KeyboxSink {
 public:
  Pipeline(PackerRun& run, const KeyFileSettings& settings);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Data file events, in the order the reader meets them.
  void fileStart(uint32_t dataFile, const char* path);
  void fileUnreadable(uint32_t dataFile, const char* path, const std::string& reason);
  /// The read that fileStart began has ended; what it still had to say went
  /// to readEnded.
  void fileEnd(const KeyboxReadResult& result);

  /// No more jobs: returns once every job is committed.
  void finish();

  // KeyboxSink, for the reader.
  ParsedKeybox* emptyKeybox() override;
  void keyboxRead(ParsedKeybox* keybox) override;
  void readEnded(ParsedKeybox* leftover) override;

 private:
  PackJob* acquire();
  /// Hands a filled job on: a keybox to the worker, then the job to the committer.
  void submit(PackJob* job);
  /// Makes a committed job ready for the reader again.
  void recycle(PackJob* job);

  Committer committer_;
  PackWorker worker_;
  std::unique_ptr<PackJob> job_;
  PackJob* leftover_ = nullptr;  // the reader's job when a read ended
  uint32_t dataFile_ = 0;        // of the read under way
  const char* path_ = nullptr;
};

}  // namespace qx

#endif  // QX_CLI_PIPELINE_H_
