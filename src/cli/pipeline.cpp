#include "cli/pipeline.h"

#include <cstring>

namespace qx {

Pipeline::Pipeline(PackerRun& run, const KeyFileSettings& settings)
    : committer_(run), worker_(settings, run.settings.quiet), job_(std::make_unique<PackJob>()) {}

PackJob* Pipeline::acquire() { return job_.get(); }

void Pipeline::submit(PackJob* job) {
  if (job->kind == PackJob::Kind::kKeybox) worker_.process(job);
  committer_.commit(job);
  recycle(job);
}

void Pipeline::recycle(PackJob* job) {
  // A keybox's record was cleared by its worker; what a read left in its
  // last one is cleared here.
  if (job->kind != PackJob::Kind::kKeybox) std::memset(&job->keybox.record, 0, sizeof job->keybox.record);
  job->keybox.notes.deviceId.clear();
  job->keybox.notes.refusal.clear();
  job->keybox.before.clear();
  job->unreadable.clear();
  job->kind = PackJob::Kind::kKeybox;
}

void Pipeline::fileStart(uint32_t dataFile, const char* path) {
  dataFile_ = dataFile;
  path_ = path;
  PackJob* job = acquire();
  job->kind = PackJob::Kind::kFileStart;
  job->dataFile = dataFile;
  job->path = path;
  submit(job);
}

void Pipeline::fileUnreadable(uint32_t dataFile, const char* path, const std::string& reason) {
  PackJob* job = acquire();
  job->kind = PackJob::Kind::kFileUnreadable;
  job->dataFile = dataFile;
  job->path = path;
  job->unreadable = reason;
  submit(job);
}

void Pipeline::fileEnd(const KeyboxReadResult& result) {
  PackJob* job = leftover_;
  leftover_ = nullptr;
  job->kind = PackJob::Kind::kFileEnd;
  job->dataFile = dataFile_;
  job->path = path_;
  job->read = result;
  submit(job);
}

void Pipeline::finish() {}

ParsedKeybox* Pipeline::emptyKeybox() {
  PackJob* job = acquire();
  job->dataFile = dataFile_;
  job->path = path_;
  return &job->keybox;
}

void Pipeline::keyboxRead(ParsedKeybox* keybox) {
  PackJob* job = job_.get();
  (void)keybox;  // the job's own
  job->kind = PackJob::Kind::kKeybox;
  submit(job);
}

void Pipeline::readEnded(ParsedKeybox* leftover) {
  (void)leftover;
  leftover_ = job_.get();
}

}  // namespace qx
