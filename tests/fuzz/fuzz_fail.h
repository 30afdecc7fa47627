#ifndef QX_TESTS_FUZZ_FUZZ_FAIL_H_
#define QX_TESTS_FUZZ_FUZZ_FAIL_H_

// How a broken invariant ends a fuzz session.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qx {

/// Stops the session on a broken invariant, naming the target: the abort
/// makes libFuzzer keep the input that did it.
[[noreturn]] inline void fuzzFail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qx

#endif  // QX_TESTS_FUZZ_FUZZ_FAIL_H_
