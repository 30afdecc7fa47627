/*
 * Turns a user into an ownership rule and holds a file's stat data against it. A rule comes either
 * from the effective uid or from a name or number given as text, and carries the user's display
 * name so that a failure message can be built without another lookup. The check works on stat data
 * the caller has already taken and opens nothing itself.
 */
#include "inspect/file_access.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "inspect/checks.h"
#include "support/escape.h"

namespace qx {

namespace {

/// How a message names uid: with the user's name where it has one.
std::string userName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  const std::string number = "uid " + std::to_string(uid);
  // An unknown uid can return 0 and still leave found null, so both are tested. The name lies in
  // buffer and must be copied out before returning.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return number;
  return std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

OwnerRule inspectingUser() {
  OwnerRule rule;
  const uid_t uid = geteuid();
  if (uid == 0) return rule;
  rule.check = true;
  rule.uid = uid;
  rule.name = userName(uid);
  return rule;
}

bool ownerRuleFor(const std::string& user, OwnerRule* rule, std::string* error) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  uid_t uid = 0;
  // The name lookup comes first, so a user whose name is all digits wins over the uid of that
  // number.
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    uid = found->pw_uid;
  } else {
    // A number names a user whether or not the system knows a name for it.
    char* end = nullptr;
    errno = 0;
    const unsigned long number = std::strtoul(user.c_str(), &end, 10);
    // strtoul alone would skip leading spaces and accept a sign, turning "-1" into a huge value,
    // hence the test of the first character. "12x" stops at the x and is refused. The uid of all
    // one bits is excluded, being the "no uid" value of calls such as chown. *rule stays untouched
    // on failure.
    if (user.empty() || user[0] < '0' || user[0] > '9' || *end != '\0' || errno != 0 ||
        number > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) {
      *error = "no user " + escapeToAscii(user);
      return false;
    }
    uid = static_cast<uid_t>(number);
  }
  rule->check = true;
  rule->uid = uid;
  rule->name = userName(uid);
  return true;
}

std::vector<InspectFailure> checkFileAccess(const struct stat& st, const OwnerRule& rule) {
  std::vector<InspectFailure> failures;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so the message shows 4604 in
  // full.
  const mode_t mode = st.st_mode & 07777;
  const bool readable = (mode & (S_IRGRP | S_IROTH)) != 0;
  const bool writable = (mode & (S_IWGRP | S_IWOTH)) != 0;
  if (readable || writable) {
    const char* what = readable && writable ? "readable and writable" : readable ? "readable" : "writable";
    failures.push_back({"file.mode", format("mode %04o, %s by others", static_cast<unsigned>(mode), what)});
  }
  if (rule.check && st.st_uid != rule.uid) {
    failures.push_back(
        {"file.owner", format("owned by uid %u, not by %s", static_cast<unsigned>(st.st_uid), rule.name.c_str())});
  }
  return failures;
}

}  // namespace qx
