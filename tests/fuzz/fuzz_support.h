#ifndef QX_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define QX_TESTS_FUZZ_FUZZ_SUPPORT_H_

// What the fuzz targets that inspect key files share: how a broken invariant
// ends the session (fuzz_fail.h), and the inspector's library state.

#include <string>

#include "fuzz_fail.h"
#include "inspect/inspect.h"

namespace qx {

/// The inspector's library state, opened on first use and kept for the
/// whole session; a target that cannot open it stops there.
inline InspectContext& fuzzInspectContext(const char* target) {
  static InspectContext ctx;
  static const bool opened = [target] {
    std::string error;
    if (!ctx.open(&error)) fuzzFail(target, error);
    return true;
  }();
  (void)opened;
  return ctx;
}

}  // namespace qx

#endif  // QX_TESTS_FUZZ_FUZZ_SUPPORT_H_
