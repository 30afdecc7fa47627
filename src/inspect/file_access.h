// Who may read, write and own a key file: qxinspect's check of its mode and
// owner.
#ifndef QX_INSPECT_FILE_ACCESS_H_
#define QX_INSPECT_FILE_ACCESS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "inspect/inspect.h"

namespace qx {

/// The owner every key file must have: a file that someone else owns was
/// put there by someone else, whatever it holds.
struct OwnerRule {
  bool check = false;  // false: any owner will do
  uid_t uid = 0;
  std::string name;    // as messages show it: "root (uid 0)", or "uid 1001"
};

/// Without --owner: the user inspecting, unless that is root, who inspects
/// other users' key files by trade (and names the owner with --owner).
OwnerRule inspectingUser();

/// --owner USER: a user's name or number. false with the reason in *error
/// for a name that is no user's.
bool ownerRuleFor(const std::string& user, OwnerRule* rule, std::string* error);

/// The failures of a key file's mode and owner, st being what fstat says of
/// the file opened: file.mode when anyone but its owner may read or write it
/// ("mode 0644, readable by others"), file.owner when rule names another
/// owner.
std::vector<InspectFailure> checkFileAccess(const struct stat& st, const OwnerRule& rule);

}  // namespace qx

#endif  // QX_INSPECT_FILE_ACCESS_H_
