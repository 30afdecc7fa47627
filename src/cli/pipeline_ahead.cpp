// The pipeline's placing ahead: the reader marks the run's first keybox of
// each identifier, and its worker puts the key file in place as soon as it
// is written, so that the one committer does not link every file; the
// committer still counts and says each in input order.
#include "cli/pipeline.h"

#include <cstring>
#include <new>
#include <utility>

namespace qx {

void Pipeline::noteIdentifier(PackJob* job) {
  if (!placingAhead_ || threads() == 0) return;
  foldedId_.clear();
  for (const char c : job->keybox.notes.deviceId) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Beyond ASCII a file system that ignores case folds names in ways of
      // its own (the Kelvin sign is a 'k' there): from this keybox on, the
      // committer places every key file.
      placingAhead_ = false;
      return;
    }
    foldedId_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  try {
    seenIds_.makeRoom();
  } catch (const std::bad_alloc&) {
    // A later repeat of this identifier could not be known for one.
    placingAhead_ = false;
    return;
  }
  job->firstOfId = !seenIds_.replaced(foldedId_);
}

void Pipeline::placeAhead(PackJob* job) {
  if (!job->firstOfId || placedAhead_ == nullptr) return;
  TemporaryKeyFile& temp = job->temp;
  if (!job->conversion.refusal.empty() || !job->keyFile.complete || temp.dirFd < 0) return;
  const char* const slash = std::strrchr(job->keyFile.path, '/');
  const char* const name = slash != nullptr ? slash + 1 : job->keyFile.path;
  // A name taken, or any failure, is left to the committer, which meets it
  // again and answers as ever.
  if (temp.fd >= 0) {
    // An anonymous file, linked onto a free name.
    if (placedAhead_->link(job->ringIndex, temp.fd, temp.dirFd, name, temp.linkByDescriptor) != 0) return;
    job->placedAhead = true;
    // The descriptor is closed by the slot's next write, as the committer's
    // placing leaves it.
    closeRetiredFile(&temp);
    temp.retiredFd = std::exchange(temp.fd, -1);
    return;
  }
  // A key file the writer named to replace a file from before the run:
  // exchanged with it, so that a take-back can give the name back. The
  // temporary name then holds the file replaced, which the slot's next
  // write (or the pipeline's end) removes as a temporary file dropped.
  if (!replaceAhead_ || !temp.mayExist || temp.path.empty()) return;
  if (placedAhead_->exchange(job->ringIndex, temp.dirFd, temp.path.c_str(), name) != 0) return;
  job->placedAhead = true;
}

void Pipeline::takeBackAhead(PackJob* job) {
  if (!job->placedAhead) return;
  placedAhead_->takeBack(job->ringIndex);
  job->placedAhead = false;
}

}  // namespace qx
