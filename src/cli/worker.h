#ifndef QX_CLI_WORKER_H_
#define QX_CLI_WORKER_H_

#include <ctime>
#include <memory>
#include <semaphore>

#include "carecord/ca_image.h"
#include "carecord/convert.h"
#include "carecord/key_match.h"
#include "cli/pack_job.h"
#include "keyfile/header.h"
#include "keyfile/record_digest.h"
#include "keyfile/writer.h"

namespace qx {

/// The local time for key file headers, broken down once a second: the
/// library's localtime_r takes a process-wide lock on every call. One per
/// thread.
class LocalClock {
 public:
  /// The local time now, or null when the clock cannot be broken down.
  const std::tm* now();

 private:
  std::time_t second_ = -1;
  std::tm local_{};
};

/// Workers that may create and write key files at once. Each file's create
/// (and the committer's rename) takes the output directory's lock in the
/// kernel, where waiting threads spin; more writers than this only burn the
/// CPU that the reader needs (see bench/results.md).
inline constexpr std::ptrdiff_t kConcurrentWrites = 4;
using WriteGate = std::counting_semaphore<kConcurrentWrites>;

/// What one worker thread owns to turn keyboxes into written key files: its
/// decoder, digest and clock, the CA image and the key file image it builds
/// in. Nothing in it is shared with another thread; the settings are the
/// run's, read only.
class PackWorker {
 public:
  /// gate, when given, is shared by the run's workers. With keepKeybox the
  /// keybox's record is left whole (its private keys included) for the
  /// committer, which converts it again should a resource run out before
  /// the key file is in place; the pipeline clears it once committed.
  /// With spareFiles the worker makes its next anonymous file between
  /// keyboxes (prepareNext), off the path of the key file's turn.
  /// chain is what the run asks of every chain beyond its names.
  PackWorker(const KeyFileSettings& settings, bool quiet, WriteGate* gate = nullptr, bool keepKeybox = false,
             bool spareFiles = false, const ChainPolicy& chain = ChainPolicy());
  PackWorker(const PackWorker&) = delete;
  PackWorker& operator=(const PackWorker&) = delete;

  /// Converts, serialises and writes the keybox of job under its temporary
  /// name, leaving what it made in job->conversion and job->keyFile. Every
  /// secret of its own is wiped before it returns, whatever became of the
  /// keybox: the private keys at once after serialisation, the record and
  /// the run key after the write. The keybox's record (its keys' text
  /// included) is then cleared for its next use, unless kept; its notes stay
  /// for the committer. Throws nothing: a keybox whose work runs out of
  /// memory is refused with "out of memory".
  void process(PackJob* job);

  /// Between keyboxes: the anonymous file for the next key file made now,
  /// when the worker makes them ahead and none is ready.
  void prepareNext() {
    if (spareFiles_) spare_.prepare();
  }
  /// Closes the file made ahead, if any: the run has descriptors or disk
  /// space running short.
  void releaseSpare() { spare_.release(); }

  /// What the worker builds in, for tests: zero but for public bytes
  /// between keyboxes.
  const CaImage& image() const { return *image_; }
  const KeyFileImage& fileImage() const { return *file_; }

 private:
  /// Ends the work on job's keybox, cut short by an exception, with reason
  /// as its refusal.
  void abandon(PackJob* job, const char* reason);

  const KeyFileSettings& settings_;
  const bool quiet_;
  WriteGate* gate_;
  const bool keepKeybox_;
  PemDecoder decoder_;
  ChainChecker checker_;
  ChainVerifier verifier_;
  RecordDigest digest_;
  LocalClock clock_;
  std::unique_ptr<CaImage> image_;
  std::unique_ptr<KeyFileImage> file_;  // all zero between keyboxes
  const bool spareFiles_;
  SpareAnonymousFile spare_;  // the next key file's anonymous file, made ahead
};

}  // namespace qx

#endif  // QX_CLI_WORKER_H_
