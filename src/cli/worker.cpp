#include "cli/worker.h"

#include <cstring>
#include <new>

#include "support/out_of_memory.h"

namespace qx {

const std::tm* LocalClock::now() {
  const std::time_t t = std::time(nullptr);
  if (t != second_) {
    if (localtime_r(&t, &local_) == nullptr) return nullptr;
    second_ = t;
  }
  return &local_;
}

PackWorker::PackWorker(const KeyFileSettings& settings, bool quiet, WriteGate* gate, bool keepKeybox,
                       bool spareFiles, const ChainPolicy& chain)
    : settings_(settings),
      quiet_(quiet),
      gate_(gate),
      keepKeybox_(keepKeybox),
      verifier_(chain),
      image_(std::make_unique<CaImage>()),
      file_(std::make_unique<KeyFileImage>()),
      spareFiles_(spareFiles) {}

namespace {

/// A place among the concurrent writers, given back however the write ends.
class WriteTurn {
 public:
  explicit WriteTurn(WriteGate* gate) : gate_(gate) {
    if (gate_ != nullptr) gate_->acquire();
  }
  ~WriteTurn() {
    if (gate_ != nullptr) gate_->release();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

 private:
  WriteGate* gate_;
};

}  // namespace

void PackWorker::process(PackJob* job) {
  job->conversion.printout.setWantDiag(!quiet_);
  job->keyFile.printout.setWantDiag(!quiet_);
  job->keyFile.clear();
  // The consistency checks warn, in a real run and a check run alike; with
  // --strict every warning refuses the keybox.
  const ConsistencyChecks checks{&checker_, settings_.strict, &verifier_};
  uint32_t wipe = 0;  // bytes of the record to wipe
  // What the slot's last key file still holds goes first, outside the turn
  // among the writers: closing the hold on a file it replaced (or removing
  // the temporary name that file was left under) frees that file's data,
  // which may wait for the disk (a discard).
  discardKeyFile(&job->temp);
  try {
    if (finishKeybox(job->keybox, decoder_, image_.get(), file_->record, &job->conversion, checks, keepKeybox_)) {
      wipe = job->conversion.recordSize;
      const WriteTurn turn(gate_);
      writeKeyFile(file_.get(), image_->device_id, settings_, clock_.now(), digest_, &job->temp, &job->keyFile,
                   spareFiles_ ? &spare_ : nullptr);
    }
  } catch (const std::bad_alloc&) {
    abandon(job, kOutOfMemory);
    wipe = CA_RECORD_SIZE;
  } catch (...) {
    // Nothing else is thrown here; should it be, it is this keybox's
    // refusal all the same, never the end of the process.
    abandon(job, "internal error");
    wipe = CA_RECORD_SIZE;
  }
  wipeKeyFileImage(file_.get(), wipe);
  if (!keepKeybox_) std::memset(&job->keybox.record, 0, sizeof job->keybox.record);
}

void PackWorker::abandon(PackJob* job, const char* reason) {
  // Cut short anywhere: nothing of the keybox's secrets stays, nothing of
  // its key file is left on disk, and the committer refuses it.
  wipePrivateKeys(&job->keybox.record);
  wipeImageKeys(image_.get());
  discardKeyFile(&job->temp);
  job->keyFile.complete = false;
  job->conversion.printout.clear();
  job->conversion.warnings.clear();
  job->conversion.refusal = reason;  // within the string's own buffer: no allocation
}

}  // namespace qx
