#include "cli/written_ids.h"

#include "support/escape.h"

namespace qx {

bool WrittenIds::replaced(std::string_view id) { return !ids_.emplace(id).second; }

std::string replacedKeyFileWarning(std::string_view id) {
  return "Warning: keybox \"" + escapeControlChars(id) + "\" replaces the key file of an earlier keybox of this run\n";
}

}  // namespace qx
