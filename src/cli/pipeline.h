#ifndef QX_CLI_PIPELINE_H_
#define QX_CLI_PIPELINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/committer.h"
#include "cli/packer_run.h"
#include "cli/pack_job.h"
#include "cli/worker.h"
#include "cli/written_ids.h"
#include "keybox/reader.h"
#include "keyfile/writer.h"

namespace qx {

/// The stages of a run wired together:
///
///   reader --(ring of 2 x N + 128 PackJob, in input order)--> N workers
///   (convert, serialise, write under a temporary name; link into place an
///   identifier new to the run) --> committer (place the rest, print,
///   count, progress), in input order again
///
/// The reader runs on the thread that owns the pipeline and fills the jobs of
/// a fixed ring in input order; each keybox goes to whichever worker thread
/// is free; the committer thread takes the jobs back in input order, however
/// the workers finish. The ring bounds the keyboxes in flight, so memory does
/// not grow with a file's size, and makes the reader wait when the workers or
/// the committer fall behind. With one job nothing is started: each job is
/// converted, written and committed on the owning thread before the next is
/// read, the run of a single core.
///
/// Each job in flight may hold a descriptor (its key file's, until the
/// committer places it), so where the descriptors the process may still open
/// are fewer, the ring and the workers are cut to fit them. Should
/// descriptors, disk space or quota run out all the same, the run goes on as
/// one of a single job would from there: the committer drops what the
/// workers wrote ahead, makes the key file of the keybox that met it and
/// those after it itself, in order, and hands the writing back to the
/// workers once a ring's worth of keyboxes has gone by without it. What is
/// printed and written is then that of a run of one job.
///
/// The reader side (the KeyboxSink calls and the file events) is for the
/// owning thread only.
class Pipeline : public KeyboxSink {
 public:
  /// jobs workers for run; settings (outliving the pipeline) for every key file.
  Pipeline(PackerRun& run, const KeyFileSettings& settings, int jobs);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Data file events, in the order the reader meets them.
  void fileStart(uint32_t dataFile, const char* path);
  /// said: the pre-scan has printed and counted the file already; it only
  /// takes its place in the run report.
  void fileUnreadable(uint32_t dataFile, const char* path, const std::string& reason, bool said);
  /// The read that fileStart began has ended; what it still had to say went
  /// to readEnded.
  /// digest, when not null, holds what was read of the file: the job keeps
  /// its SHA-256 and size for the report.
  void fileEnd(const KeyboxReadResult& result, const ReadDigest* digest = nullptr);

  /// No more jobs: returns once every job is committed and every thread has
  /// ended.
  void finish();

  /// Jobs in flight at most, the one the reader fills included.
  size_t capacity() const { return slots_.size(); }
  /// The capacity of a pipeline of jobs workers: the most key files it has
  /// under temporary names at once.
  static size_t capacityFor(int jobs);
  /// The capacity for jobs workers where the process may open only
  /// `descriptors` more: capacityFor(jobs), or less to fit them (1, the run
  /// of one job, when they leave no room for two workers).
  static size_t capacityWithin(int jobs, size_t descriptors);
  /// Worker threads started: 0 when the stages run on the owning thread.
  size_t threads() const { return workerThreads_.size(); }
  /// Whether the committer ran out of memory: it committed nothing from
  /// then on, and the reader's next call threw std::bad_alloc.
  bool outOfMemory() const { return outOfMemory_.load(std::memory_order_relaxed); }

  // KeyboxSink, for the reader.
  ParsedKeybox* emptyKeybox() override;
  void keyboxRead(ParsedKeybox* keybox) override;
  void readEnded(ParsedKeybox* leftover) override;

 private:
  enum class SlotState : uint8_t { kFree, kFilling, kQueued, kDone };
  /// One job of the ring and where it stands. state and sequence change
  /// under mutex_ only; the job belongs to whoever the state says: the
  /// reader while filling, a worker while queued and taken, the committer
  /// once done.
  struct Slot {
    std::unique_ptr<PackJob> job = std::make_unique<PackJob>();
    SlotState state = SlotState::kFree;
    uint64_t sequence = 0;
  };

  /// The ring, its queue and the workers for jobs workers.
  void build(const KeyFileSettings& settings, bool quiet, int jobs, size_t capacity);
  /// The next slot in input order, once the committer has freed it. Throws
  /// std::bad_alloc once the committer has run out of memory.
  Slot* acquire();
  /// Commits job, or, once the committer has run out of memory, drops it.
  void commit(PackJob* job);
  /// Hands a filled slot on: a keybox to a worker, anything else straight
  /// to the committer.
  void submit(Slot* slot);
  /// Makes a committed job ready for the reader again.
  void recycle(PackJob* job) const;
  /// For the committer: job's key file made on this thread; ranOut: its
  /// key file met a resource running out, so what the workers wrote ahead
  /// is dropped first.
  void rewrite(PackJob* job, bool ranOut);
  /// Stops the workers writing and drops the key files they wrote for the
  /// jobs after the one being committed (taking back those they put in
  /// place), marking those for a rewrite. False when the workers were
  /// stopped already (nothing written since).
  bool dropWrittenAhead();
  /// For the reader: marks job when it is the run's first keybox of its
  /// identifier, for its worker to place. Allocates, but throws nothing: a
  /// run whose set of identifiers cannot grow leaves every later placing to
  /// the committer.
  void noteIdentifier(PackJob* job);
  /// For a worker, once job's key file is written: puts it in place at once
  /// when the job may be (firstOfId), linking an anonymous file onto a free
  /// name or exchanging a named one with the file it is to replace; anything
  /// else is left to the committer as ever.
  void placeAhead(PackJob* job);
  /// Takes back a key file placed ahead that will not be counted.
  void takeBackAhead(PackJob* job);
  void workerLoop(PackWorker* worker);
  void committerLoop();
  /// Starts the threads, or none when they cannot all be started.
  void startThreads();
  void joinThreads();

  Committer committer_;
  const ChainPolicy& chain_;  // the run's, for every worker
  WriteGate writeGate_{kConcurrentWrites};
  std::vector<std::unique_ptr<PackWorker>> workers_;
  std::unique_ptr<PackWorker> rewriter_;  // the committer's, when there are workers
  bool keepKeyboxes_ = false;  // the workers leave the records for recycle to clear
  bool spareFiles_ = false;    // the workers make their next anonymous file ahead
  size_t serialLeft_ = 0;      // the committer's: keyboxes to rewrite before the workers write again
  bool rewroteCommitted_ = false;  // the committer's: it made the key file of the job it commits
  std::vector<Slot> slots_;
  Slot* current_ = nullptr;   // the slot whose keybox the reader fills
  Slot* leftover_ = nullptr;  // the current slot when a read ended
  uint32_t dataFile_ = 0;     // of the read under way
  const char* path_ = nullptr;
  bool finished_ = false;
  /// Where workers place key files ahead of the committer; null when they
  /// do not (one job, none given). Fixed before the threads start.
  PlacedAheadFiles* placedAhead_ = nullptr;
  /// The reader's: whether it still marks keyboxes for their workers to
  /// place (firstOfId).
  bool placingAhead_ = false;
  /// Whether workers may put a key file in place of one from before the
  /// run: not where it is to be left (--skip-existing, --no-clobber).
  const bool replaceAhead_;
  /// The reader's: identifiers of the run's keyboxes so far, ASCII letters
  /// folded to lower case, so that two that only a file system that ignores
  /// case would take for one are repeats too.
  WrittenIds seenIds_;
  std::string foldedId_;  // the reader's buffer for the folded identifier

  // Shared by the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable slotFreed_;   // the reader waits for the next slot
  std::condition_variable workQueued_;  // workers wait for a keybox
  std::condition_variable jobDone_;     // the committer waits for the next job in order
  std::vector<Slot*> queue_;            // keyboxes for the workers, a ring as long as slots_
  size_t queueHead_ = 0;
  size_t queueCount_ = 0;
  size_t sleepingWorkers_ = 0;   // workers waiting on workQueued_
  size_t busyWorkers_ = 0;       // workers converting and writing a keybox
  bool serial_ = false;          // workers leave the keyboxes they take to the committer
  std::condition_variable workersIdle_;  // the committer waits for busyWorkers_ to reach 0
  uint64_t nextSequence_ = 0;    // the reader's next job
  uint64_t commitSequence_ = 0;  // the committer's next job
  bool readerDone_ = false;
  bool readerWaiting_ = false;  // the reader waits for a slot
  uint64_t readerWakeAt_ = 0;   // the commit sequence at which the committer wakes it
  /// Set by the thread that commits, read by the reader: no lock needed, as
  /// nothing else is published with it.
  std::atomic<bool> outOfMemory_{false};

  std::vector<std::thread> workerThreads_;
  std::thread committerThread_;
};

}  // namespace qx

#endif  // QX_CLI_PIPELINE_H_
