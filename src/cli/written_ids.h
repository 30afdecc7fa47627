// Which identifiers the run has already written a key file for.
#ifndef QX_CLI_WRITTEN_IDS_H_
#define QX_CLI_WRITTEN_IDS_H_

#include <string>
#include <string_view>
#include <unordered_set>

namespace qx {

/// The identifiers of the key files this run has put in place, so that a
/// later keybox of the same identifier, whose key file replaces the earlier
/// one, does not do so silently. About 60 bytes an identifier: 6 MB for
/// 100,000 keyboxes. Kept by the committer, which puts files in place.
class WrittenIds {
 public:
  /// Notes that id's key file is in place; true when an earlier one of this
  /// run was, and has just been replaced.
  bool replaced(std::string_view id);

 private:
  std::unordered_set<std::string> ids_;
};

/// The warning for a key file that replaced an earlier one of the run, with
/// its line break.
std::string replacedKeyFileWarning(std::string_view id);

}  // namespace qx

#endif  // QX_CLI_WRITTEN_IDS_H_
