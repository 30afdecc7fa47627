// Which identifiers the run has already written a key file for.
#ifndef QX_CLI_WRITTEN_IDS_H_
#define QX_CLI_WRITTEN_IDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// The identifiers of the key files this run has put in place, so that a
/// later keybox of the same identifier, whose key file replaces the earlier
/// one, does not do so silently. Kept by the committer, which puts files in
/// place. It holds a 64-bit hash of each identifier in an open table at most
/// half full, 16 to 32 bytes a keybox (2 MB for 100,000), not the identifiers
/// themselves. The hash is SipHash-2-4 (support/siphash.h) under a key drawn
/// for the run from the system's random source, so no pair of identifiers
/// can be made to share one: two
/// of one hash would only bring a warning too many, about once in 10^9 runs
/// of 100,000 keyboxes.
class WrittenIds {
 public:
  /// Under a fresh random key.
  WrittenIds();
  /// Under key (16 bytes), for tests.
  explicit WrittenIds(const uint8_t* key);

  /// Notes that id's key file is in place; true when an earlier one of this
  /// run was, and has just been replaced.
  bool replaced(std::string_view id);
  /// Makes room for one more identifier, so that the next replaced()
  /// allocates nothing. Throws std::bad_alloc.
  void makeRoom();

  /// Whether a key file of id has been put in place in this run.
  bool contains(std::string_view id) const;

 private:
  uint64_t hashOf(std::string_view id) const;
  /// Puts hash in the table: false when it was there already.
  bool insert(uint64_t hash);
  void grow();

  uint8_t key_[16] = {};
  std::vector<uint64_t> slots_;  // 0: empty; a power of two long, at most half full
  size_t used_ = 0;
};

/// What a keybox whose key file replaces an earlier one of the run is told,
/// after its identifier.
inline constexpr char kReplacesEarlierKeyFile[] = "replaces the key file of an earlier keybox of this run";

/// The warning for a key file that replaced an earlier one of the run, with
/// its line break.
std::string replacedKeyFileWarning(std::string_view id);

}  // namespace qx

#endif  // QX_CLI_WRITTEN_IDS_H_
