#include "cli/pipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "cli/read_digest.h"
#include "support/descriptors.h"

namespace qx {

namespace {

/// Jobs in flight per worker: one being converted, one waiting for it or
/// for the committer, so that no worker waits while the committer catches up.
constexpr size_t kJobsPerWorker = 2;

/// Jobs in flight beyond those, whatever the number of workers: the file
/// system now and then holds the committer for milliseconds (a journal
/// commit, dirty pages written back), and these let the reader and the
/// workers go on meanwhile instead of waiting for it (bench/results.md).
constexpr size_t kJobsForStalls = 128;

/// Descriptors left for what a run opens besides its key files: the data
/// file and the next one read ahead, the report and its temporary, the output directory's lock and
/// syncs, the probe for anonymous files, OpenSSL's own.
constexpr size_t kDescriptorsKept = 16;

/// Descriptors a worker holds for the anonymous file it makes ahead: the
/// file's and its directory's.
constexpr size_t kDescriptorsPerSpare = 2;

/// Slots the committer frees before it wakes a reader waiting for one: a
/// wake costs the committer, the run's in-order stage, a system call, and a
/// reader woken for every slot would cost one a keybox.
constexpr size_t kReaderWakeBatch = 32;

}  // namespace

size_t Pipeline::capacityFor(int jobs) {
  return jobs > 1 ? kJobsPerWorker * static_cast<size_t>(jobs) + kJobsForStalls : 1;
}

size_t Pipeline::capacityWithin(int jobs, size_t descriptors) {
  const size_t wanted = capacityFor(jobs);
  const size_t budget = descriptors > kDescriptorsKept ? descriptors - kDescriptorsKept : 0;
  if (wanted <= budget) return wanted;
  return budget >= 2 * kJobsPerWorker ? budget : 1;
}

Pipeline::Pipeline(PackerRun& run, const KeyFileSettings& settings, int jobs)
    : committer_(run, settings),
      chain_(run.chain),
      replaceAhead_(!run.settings.skipExisting && !settings.noClobber) {
  const size_t descriptors = descriptorsFree();
  const size_t capacity = capacityWithin(jobs, descriptors);
  // As many workers as the ring keeps busy: fewer where descriptors cut it.
  const size_t busy = capacity == 1 ? 1 : capacity / kJobsPerWorker;
  jobs = static_cast<int>(std::min(static_cast<size_t>(std::max(jobs, 1)), busy));
  if (jobs > 1) {
    try {
      // Files made ahead take two descriptors a worker: only where the
      // ring's own are left whole beside them.
      spareFiles_ = capacity == capacityFor(jobs) &&
                    descriptors >= capacity + kDescriptorsKept + kDescriptorsPerSpare * static_cast<size_t>(jobs);
      build(settings, run.settings.quiet, jobs, capacity);
      startThreads();
      return;
    } catch (const std::bad_alloc&) {
      // No room for the ring of many jobs: the run goes on as one of a
      // single job, which needs the least, and prints and writes the same.
      committer_.setRewrite({});
      rewriter_.reset();
      workers_.clear();
      std::vector<Slot>().swap(slots_);
      std::vector<Slot*>().swap(queue_);
    }
  }
  build(settings, run.settings.quiet, 1, capacityFor(1));
}

void Pipeline::build(const KeyFileSettings& settings, bool quiet, int jobs, size_t capacity) {
  slots_ = std::vector<Slot>(capacity);
  for (size_t i = 0; i < slots_.size(); ++i) slots_[i].job->ringIndex = static_cast<uint32_t>(i);
  keepKeyboxes_ = jobs > 1;
  // Workers place key files themselves, each in a slot of its job's place in
  // the ring (a check's key files, predicted, have nothing to place).
  placedAhead_ = jobs > 1 && settings.placedAhead != nullptr &&
                         settings.placedAhead->capacity() >= capacity
                     ? settings.placedAhead
                     : nullptr;
  placingAhead_ = placedAhead_ != nullptr;
  for (int i = 0; i < jobs; ++i) {
    workers_.push_back(std::make_unique<PackWorker>(settings, quiet, jobs > 1 ? &writeGate_ : nullptr, keepKeyboxes_,
                                                    jobs > 1 && spareFiles_, chain_));
  }
  queue_.resize(slots_.size());
  if (jobs > 1) {
    // It may convert a keybox twice (once beside what the workers wrote
    // ahead, once alone), so it keeps the record too.
    rewriter_ = std::make_unique<PackWorker>(settings, quiet, nullptr, true, false, chain_);
    committer_.setRewrite([this](PackJob& job, bool ranOut) { rewrite(&job, ranOut); });
  }
}

Pipeline::~Pipeline() { finish(); }

void Pipeline::startThreads() {
  try {
    committerThread_ = std::thread([this] { committerLoop(); });
    for (auto& worker : workers_) workerThreads_.emplace_back([this, w = worker.get()] { workerLoop(w); });
  } catch (const std::exception&) {
    // No room for another thread (std::system_error) or for its state
    // (std::bad_alloc): the run goes on without any, as one of a single job
    // does, and prints and writes the same.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readerDone_ = true;
    }
    workQueued_.notify_all();
    jobDone_.notify_all();
    joinThreads();
    readerDone_ = false;
    committer_.setRewrite(nullptr);  // one thread writes each key file in turn already
    placingAhead_ = false;           // and places it
  }
}

void Pipeline::joinThreads() {
  if (committerThread_.joinable()) committerThread_.join();
  for (std::thread& t : workerThreads_) t.join();
  workerThreads_.clear();
}

Pipeline::Slot* Pipeline::acquire() {
  // The committer ran out of memory: the read ends here, as it would had
  // the reader's own allocation failed.
  if (outOfMemory_.load(std::memory_order_relaxed)) throw std::bad_alloc();
  std::unique_lock<std::mutex> lock(mutex_);
  Slot* slot = &slots_[nextSequence_ % slots_.size()];
  if (slot->state != SlotState::kFree) {
    // Every other slot is in flight, and the committer frees them in
    // order: it wakes the reader once a batch of them is free, which it
    // reaches whatever happens, the batch being fewer than those in flight.
    readerWakeAt_ = nextSequence_ - slots_.size() + std::min(kReaderWakeBatch, slots_.size() - 1);
    readerWaiting_ = true;
    slotFreed_.wait(lock, [slot] { return slot->state == SlotState::kFree; });
    readerWaiting_ = false;
  }
  slot->state = SlotState::kFilling;
  slot->sequence = nextSequence_++;
  return slot;
}

void Pipeline::submit(Slot* slot) {
  PackJob* job = slot->job.get();
  if (threads() == 0) {
    if (job->kind == PackJob::Kind::kKeybox) workers_[0]->process(job);
    commit(job);
    recycle(job);
    std::lock_guard<std::mutex> lock(mutex_);
    slot->state = SlotState::kFree;
    ++commitSequence_;
    return;
  }
  // Once the slot is handed on, the job is no longer the reader's to look at.
  const bool isKeybox = job->kind == PackJob::Kind::kKeybox;
  bool wakeWorker = false;
  bool wakeCommitter = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isKeybox) {
      slot->state = SlotState::kQueued;
      queue_[(queueHead_ + queueCount_) % queue_.size()] = slot;
      ++queueCount_;
      // Waking a worker costs the reader, the run's one serial stage,
      // microseconds in the kernel; one is woken only when the keyboxes
      // waiting outnumber the workers awake to take them. None is stranded:
      // - a worker awake looks at the queue under the lock before it sleeps,
      //   so it never sleeps while a keybox waits;
      // - when every worker sleeps, this keybox wakes one, and that one
      //   takes keyboxes until the queue is empty;
      // - a worker woken but not yet running still counts as sleeping: that
      //   can only wake one more than needed, never one less;
      // - at the end, finish() sets readerDone_ under the lock and wakes
      //   them all: each takes what is left in the queue, then returns.
      wakeWorker = sleepingWorkers_ > 0 && queueCount_ > threads() - sleepingWorkers_;
    } else {
      slot->state = SlotState::kDone;
      wakeCommitter = slot->sequence == commitSequence_;
    }
  }
  if (wakeWorker) workQueued_.notify_one();
  if (wakeCommitter) jobDone_.notify_one();
}

void Pipeline::recycle(PackJob* job) const {
  // The reader takes the keybox as clear as initElm leaves it. A keybox's
  // record was cleared by its worker, unless the workers keep them for a
  // rewrite; what a read left in its last value (or a slot given back
  // unused) is cleared here.
  if (job->kind != PackJob::Kind::kKeybox || keepKeyboxes_)
    std::memset(&job->keybox.record, 0, sizeof job->keybox.record);
  job->rewrite = false;
  job->firstOfId = false;
  job->placedAhead = false;
  job->keybox.notes.deviceId.clear();
  job->keybox.notes.refusal.clear();
  job->keybox.notes.warnings.clear();
  job->keybox.before.clear();
  job->unreadable.clear();
  job->kind = PackJob::Kind::kKeybox;
}

void Pipeline::workerLoop(PackWorker* worker) {
  for (;;) {
    Slot* slot = nullptr;
    bool deferred = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Sleeping, for submit, until the wait returns (spurious wake-ups
      // included); the wait looks at the queue before it blocks.
      ++sleepingWorkers_;
      workQueued_.wait(lock, [this] { return queueCount_ > 0 || readerDone_; });
      --sleepingWorkers_;
      if (queueCount_ == 0) return;  // the reader is done and nothing is left
      slot = queue_[queueHead_];
      queueHead_ = (queueHead_ + 1) % queue_.size();
      --queueCount_;
      deferred = serial_;
      if (!deferred) ++busyWorkers_;
    }
    if (deferred) {
      slot->job->rewrite = true;  // the committer converts and writes it in its turn
    } else {
      worker->process(slot->job.get());
      placeAhead(slot->job.get());
    }
    bool wakeCommitter = false;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = SlotState::kDone;
      wakeCommitter = slot->sequence == commitSequence_;
      if (!deferred) idle = --busyWorkers_ == 0 && serial_;
    }
    if (wakeCommitter) jobDone_.notify_one();
    if (idle) workersIdle_.notify_all();
    // The next key file's anonymous file, made while no keybox waits on
    // this worker; none while the committer writes alone.
    if (deferred) {
      worker->releaseSpare();
    } else {
      worker->prepareNext();
    }
  }
}

void Pipeline::committerLoop() {
  for (;;) {
    Slot* slot = nullptr;
    bool wakeReader = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobDone_.wait(lock, [this] {
        const Slot& next = slots_[commitSequence_ % slots_.size()];
        return (next.state == SlotState::kDone && next.sequence == commitSequence_) ||
               (readerDone_ && commitSequence_ == nextSequence_);
      });
      if (commitSequence_ == nextSequence_) return;  // the reader is done and all is committed
      slot = &slots_[commitSequence_ % slots_.size()];
    }
    commit(slot->job.get());
    recycle(slot->job.get());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = SlotState::kFree;
      ++commitSequence_;
      wakeReader = readerWaiting_ && commitSequence_ >= readerWakeAt_;
    }
    if (wakeReader) slotFreed_.notify_one();
  }
}

bool Pipeline::dropWrittenAhead() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (serial_) return false;  // dropped when the workers stopped; they have written nothing since
  serial_ = true;
  // A worker that took its keybox before this writes on; its job is done
  // (and the committer's) once it is no longer busy.
  workersIdle_.wait(lock, [this] { return busyWorkers_ == 0; });
  for (size_t i = 1; i < slots_.size(); ++i) {
    Slot& later = slots_[(commitSequence_ + i) % slots_.size()];
    PackJob* job = later.job.get();
    const bool writtenAhead = later.state == SlotState::kDone && later.sequence > commitSequence_ &&
                              job->kind == PackJob::Kind::kKeybox;
    // A key file put in place ahead goes from its name first: a run of one
    // job has not made it yet.
    if (writtenAhead) takeBackAhead(job);
    // What committed key files still hold (their descriptors, the files
    // they replaced under temporary names) is let go too: from here on the
    // run meets only what a run of one job would. No worker is busy, and
    // the reader never touches a job's temporary file.
    discardKeyFile(&job->temp);
    if (writtenAhead) job->rewrite = true;
  }
  return true;
}

void Pipeline::rewrite(PackJob* job, bool ranOut) {
  if (ranOut) dropWrittenAhead();
  rewriter_->process(job);
  rewroteCommitted_ = true;
  // Made beside key files the workers wrote ahead, it may have met what
  // they hold: alone, it meets what a run of one job would.
  if (!ranOut && isResourceError(job->keyFile.error) && dropWrittenAhead()) rewriter_->process(job);
  job->rewrite = false;
  // The workers write again once a ring's worth of keyboxes has been made
  // here without a resource running out; each time one does, the count
  // starts over.
  if (ranOut || isResourceError(job->keyFile.error)) {
    serialLeft_ = slots_.size();
  } else if (serialLeft_ > 0 && --serialLeft_ == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    serial_ = false;
  }
}

void Pipeline::commit(PackJob* job) {
  if (!outOfMemory_.load(std::memory_order_relaxed)) {
    try {
      committer_.commit(job);
      // Made here as by a run of one job, its key file holds nothing past
      // its commit, as there.
      if (std::exchange(rewroteCommitted_, false)) discardKeyFile(&job->temp);
      return;
    } catch (const std::bad_alloc&) {
      // The committer cannot go on: its output for this job may be cut
      // short, so the run ends here, after what it has committed.
      outOfMemory_.store(true, std::memory_order_relaxed);
    }
  }
  // What is still in flight is dropped; no temporary of it stays on disk,
  // and no key file placed ahead stays in place uncounted.
  if (job->kind == PackJob::Kind::kKeybox) {
    takeBackAhead(job);
    discardKeyFile(&job->temp);
  }
}

void Pipeline::fileStart(uint32_t dataFile, const char* path) {
  dataFile_ = dataFile;
  path_ = path;
  Slot* slot = acquire();
  slot->job->kind = PackJob::Kind::kFileStart;
  slot->job->dataFile = dataFile;
  slot->job->path = path;
  submit(slot);
}

void Pipeline::fileUnreadable(uint32_t dataFile, const char* path, const std::string& reason, bool said) {
  Slot* slot = acquire();
  slot->job->kind = PackJob::Kind::kFileUnreadable;
  slot->job->dataFile = dataFile;
  slot->job->path = path;
  slot->job->unreadable = reason;
  slot->job->unreadableSaid = said;
  submit(slot);
}

void Pipeline::fileEnd(const KeyboxReadResult& result, const ReadDigest* digest) {
  // The digest first: should it run out of memory, the slot is still held
  // for finish() to give back.
  uint8_t sha[kSha256Size];
  const bool hashed = digest != nullptr && digest->digest(sha);
  Slot* slot = leftover_;
  leftover_ = nullptr;
  slot->job->kind = PackJob::Kind::kFileEnd;
  slot->job->read = result;
  slot->job->hashed = hashed;
  if (hashed) std::memcpy(slot->job->readSha256, sha, sizeof sha);
  slot->job->bytesRead = digest != nullptr ? digest->bytes() : 0;
  submit(slot);
}

void Pipeline::finish() {
  if (finished_) return;
  finished_ = true;
  // A read cut short (an exception on the reader's thread) may still hold
  // its slot; the committer must not wait for it.
  for (Slot** held : {&current_, &leftover_}) {
    if (*held == nullptr) continue;
    (*held)->job->kind = PackJob::Kind::kNone;
    submit(*held);
    *held = nullptr;
  }
  if (threads() > 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      readerDone_ = true;
    }
    workQueued_.notify_all();
    jobDone_.notify_all();
    joinThreads();
  }
  // The files that key files placed ahead replaced, still under their
  // temporary names, and what the committed ones still hold.
  for (Slot& slot : slots_) discardKeyFile(&slot.job->temp);
  committer_.finish();
}

ParsedKeybox* Pipeline::emptyKeybox() {
  current_ = acquire();
  current_->job->kind = PackJob::Kind::kKeybox;
  current_->job->dataFile = dataFile_;
  current_->job->path = path_;
  return &current_->job->keybox;
}

void Pipeline::keyboxRead(ParsedKeybox* keybox) {
  Slot* slot = current_;
  current_ = nullptr;
  (void)keybox;  // the job's own: &slot->job->keybox
  noteIdentifier(slot->job.get());
  submit(slot);
}

void Pipeline::readEnded(ParsedKeybox* leftover) {
  (void)leftover;  // the job's own, as in keyboxRead
  leftover_ = current_;
  current_ = nullptr;
}

}  // namespace qx
