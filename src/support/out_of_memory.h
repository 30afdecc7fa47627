#ifndef QX_SUPPORT_OUT_OF_MEMORY_H_
#define QX_SUPPORT_OUT_OF_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace qx {

/// What a keybox is refused with, and what a run that cannot go on says,
/// when an allocation fails. Short enough for any string's own buffer, so
/// that saying it allocates nothing.
inline constexpr char kOutOfMemory[] = "out of memory";

/// Where the library's allocations come from: std::malloc and std::realloc
/// unless a test makes them fail. Blocks are given back with std::free.
struct RawAllocator {
  void* (*allocate)(size_t) = nullptr;
  void* (*reallocate)(void*, size_t) = nullptr;
};

/// Gives OpenSSL allocation functions that count, for each thread, the
/// allocations that fail: the library does not always queue an error when
/// one does (not when the error queue itself cannot be had). Call first
/// thing in main, before the library allocates anything; false when it
/// already has, and then nothing is counted.
bool countOpensslAllocationFailures(RawAllocator raw = {});

/// OpenSSL's allocations that failed on this thread so far: a mark for
/// takeOpensslOutOfMemory.
uint64_t opensslAllocationFailures();

/// Whether an OpenSSL allocation has failed on any thread of the process.
/// After one, the library may fail a call without an allocation of its own
/// failing (a one-time set-up that failed is not tried again), so a checker
/// that must never call a good file bad takes any failure then as this.
bool opensslEverRanOut();

/// Empties this thread's OpenSSL error queue and says whether the library
/// ran out of memory since mark (a count of opensslAllocationFailures): an
/// allocation failed, or the queue held an allocation failure. A call that
/// failed then failed for want of memory, not because of what it was given.
bool takeOpensslOutOfMemory(uint64_t mark);

}  // namespace qx

#endif  // QX_SUPPORT_OUT_OF_MEMORY_H_
