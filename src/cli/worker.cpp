#include "cli/worker.h"

#include <cstring>

namespace qx {

static_assert(CA_RECORD_SIZE == kKdbKeyItemSize, "the key file's item is the CA record");

const std::tm* LocalClock::now() {
  const std::time_t t = std::time(nullptr);
  if (t != second_) {
    if (localtime_r(&t, &local_) == nullptr) return nullptr;
    second_ = t;
  }
  return &local_;
}

PackWorker::PackWorker(const KeyFileSettings& settings, bool quiet, WriteGate* gate, bool keepKeybox)
    : settings_(settings),
      quiet_(quiet),
      gate_(gate),
      keepKeybox_(keepKeybox),
      image_(std::make_unique<CaImage>()),
      file_(std::make_unique<KeyFileImage>()) {}

void PackWorker::process(PackJob* job) {
  job->conversion.printout.setWantDiag(!quiet_);
  job->keyFile.printout.setWantDiag(!quiet_);
  job->keyFile.clear();
  // The consistency checks warn, in a real run and a dry run alike; with
  // --strict every warning refuses the keybox.
  const ConsistencyChecks checks{&checker_, settings_.strict};
  if (finishKeybox(job->keybox, decoder_, image_.get(), file_->record, &job->conversion, checks, keepKeybox_)) {
    if (gate_ != nullptr) gate_->acquire();
    writeKeyFile(file_.get(), image_->device_id, settings_, clock_.now(), digest_, &job->temp, &job->keyFile);
    if (gate_ != nullptr) gate_->release();
  }
  wipeKeyFileImage(file_.get(), job->conversion.recordSize);
  if (!keepKeybox_) std::memset(&job->keybox.record, 0, sizeof job->keybox.record);
}

}  // namespace qx
