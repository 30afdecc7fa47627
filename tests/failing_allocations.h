// Makes the library's allocations fail on purpose, for the out-of-memory
// tests: one test executable each, as the allocator is process-wide.
#ifndef QX_TESTS_FAILING_ALLOCATIONS_H_
#define QX_TESTS_FAILING_ALLOCATIONS_H_

#include <atomic>
#include <cstdlib>

#include "support/out_of_memory.h"

namespace qx::test {

/// Allocations the library may still make before every later one fails; -1: none fails.
inline std::atomic<long> allocationsLeft{-1};
inline std::atomic<long> allocationsFailed{0};

inline bool refuseAllocation() {
  long left = allocationsLeft.load();
  if (left < 0) return false;
  if (left == 0) {
    ++allocationsFailed;
    return true;
  }
  allocationsLeft.store(left - 1);
  return false;
}

inline void* failingMalloc(size_t n) { return refuseAllocation() ? nullptr : std::malloc(n); }
inline void* failingRealloc(void* p, size_t n) { return refuseAllocation() ? nullptr : std::realloc(p, n); }

// Before main, and so before the library has allocated anything; the
// packer's own counting allocator, on allocations that fail when told to.
inline const bool allocatorReplaced = countOpensslAllocationFailures(RawAllocator{failingMalloc, failingRealloc});

/// From the nth allocation on, every one of the library's fails, while in scope.
class FailingAllocations {
 public:
  explicit FailingAllocations(long n) {
    allocationsFailed = 0;
    allocationsLeft = n;
  }
  ~FailingAllocations() { allocationsLeft = -1; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  /// Whether any allocation failed.
  static bool anyFailed() { return allocationsFailed.load() > 0; }
};

}  // namespace qx::test

#endif  // QX_TESTS_FAILING_ALLOCATIONS_H_
