#ifndef QX_CLI_COMMITTER_H_
#define QX_CLI_COMMITTER_H_

#include <functional>

#include "cli/packer_run.h"
#include "cli/outcome.h"
#include "cli/pack_job.h"
#include "keyfile/writer.h"
#include "cli/written_ids.h"

namespace qx {

/// The one place where a run's keyboxes become final, in input order: it
/// prints each job's lines exactly as a run of one thread would, places a
/// written key file that its worker did not (a repeat of an identifier, so
/// the later of two keyboxes with one identifier wins; a name taken),
/// counts, tells the keybox's outcome and draws the
/// progress line. It writes the run report's lines as it goes and, with
/// --sync, puts the renames on the disk in batches. On --check's file
/// system it renames nothing: a key file predicted complete counts as
/// written where its name would take it. Runs on one
/// thread at a time; while the data files are packed, it alone uses the run's
/// Reporter.
class Committer {
 public:
  /// Renames put on the disk at once with --sync: one fsync of the output
  /// directory per this many, and one for the rest at the end.
  static constexpr uint32_t kRenamesPerSync = 64;

  Committer(PackerRun& run, const KeyFileSettings& settings) : run_(run), settings_(settings) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  void commit(PackJob* job);

  /// Makes a keybox's key file again, on the committer's thread, as a run of
  /// one job would at this point: for a job marked for it (PackJob::rewrite)
  /// and, once what the workers wrote ahead is dropped (ranOut), for one
  /// whose key file met descriptors, disk space or quota running out;
  /// before anything of it is printed. None in a run without workers.
  using Rewrite = std::function<void(PackJob& job, bool ranOut)>;
  void setRewrite(Rewrite rewrite) { rewrite_ = std::move(rewrite); }

  /// Once every job is committed: the last renames onto the disk.
  void finish();

 private:
  void commitKeybox(PackJob& job);
  /// Puts a complete key file in place (unless link is false), rewriting it
  /// first where it must be. False on a failure, with its errno in *err (for
  /// the resource test and the message) and its line in *placing. Without
  /// replace an existing name is left as it is and *exists set; a predicted
  /// key file (--check's) only tests the name.
  bool place(PackJob& job, bool link, bool replace, Printout* placing, bool* exists, int* err);
  /// Puts a key file in place recorded with the run's key files not yet
  /// counted (PlacedAheadFiles), so that a termination signal before the
  /// count takes it back: an anonymous one linked onto a free name, a named
  /// one exchanged with what its name holds (with replace). True when
  /// placed, false (nothing done) for placeKeyFile to place it.
  bool linkAsCounted(PackJob& job, bool replace);
  /// --skip-existing: commits the job as "present" when its key file is
  /// there from before the run, or as refused when something else has its
  /// name; false (nothing done) when the name is free.
  bool commitPresent(PackJob& job, KeyboxOutcome* outcome);
  /// The standard error line of a key file not written; returns the reason
  /// as the report gives it ("cannot write <path>: <reason>").
  std::string notWritten(const std::string& id, const char* path, int err, const std::string& failure);
  void commitFileEnd(PackJob& job);
  void unreadable(const PackJob& job);
  /// line: the report's line of the outcome, made beforehand, or empty to
  /// make it here.
  void tell(const KeyboxOutcome& outcome, std::string line);
  /// Adds a data file's error to the report.
  void tellFileError(const char* path, std::string_view reason);
  void reportLost(const std::string& error);
  void renamed();
  void syncRenames();

  PackerRun& run_;
  const KeyFileSettings& settings_;
  uint32_t unsyncedRenames_ = 0;
  WrittenIds writtenIds_;  // of the key files put in place
  Rewrite rewrite_;
};

}  // namespace qx

#endif  // QX_CLI_COMMITTER_H_
