#ifndef QX_CLI_COMMITTER_H_
#define QX_CLI_COMMITTER_H_

#include "cli/driver.h"
#include "cli/outcome.h"
#include "cli/pack_job.h"
#include "cli/progress.h"
#include "cli/written_ids.h"

namespace qx {

/// The one place where a run's keyboxes become final, in input order: it
/// prints each job's lines exactly as a run of one thread would, renames a
/// written key file into place (so the later of two keyboxes with one
/// identifier wins), counts, tells the keybox's outcome and draws the
/// progress line. Runs on one thread at a time; it alone prints while the
/// data files are packed.
class Committer {
 public:
  explicit Committer(PackerRun& run) : run_(run) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void commit(PackJob* job);

 private:
  void commitKeybox(PackJob& job);
  void commitFileEnd(PackJob& job);
  void unreadable(const char* path, const std::string& reason);
  void tell(const KeyboxOutcome& outcome);

  PackerRun& run_;
  ProgressLine progress_;
  WrittenIds writtenIds_;  // of the key files put in place
};

}  // namespace qx

#endif  // QX_CLI_COMMITTER_H_
