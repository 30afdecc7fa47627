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
/// place. It holds a 64-bit hash of each identifier in an open table, at most
/// 16 bytes a keybox (1.6 MB for 100,000), not the identifiers themselves:
/// two identifiers of one hash would only bring a warning too many, about
/// once in 10^9 runs of 100,000 keyboxes.
class WrittenIds {
 public:
  /// Notes that id's key file is in place; true when an earlier one of this
  /// run was, and has just been replaced.
  bool replaced(std::string_view id);
  /// Whether id's key file is in place already.
  bool has(std::string_view id) const;
  /// Makes room for one more identifier, so that the next replaced()
  /// allocates nothing. Throws std::bad_alloc.
  void makeRoom();

 private:
  /// Puts hash in the table: false when it was there already.
  bool insert(uint64_t hash);
  static uint64_t hashOf(std::string_view id);
  void grow();

  std::vector<uint64_t> slots_;  // 0: empty; a power of two long, at most half full
  size_t used_ = 0;
};

/// The warning for a key file that replaced an earlier one of the run, with
/// its line break.
std::string replacedKeyFileWarning(std::string_view id);

}  // namespace qx

#endif  // QX_CLI_WRITTEN_IDS_H_
