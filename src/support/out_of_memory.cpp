#include "support/out_of_memory.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <atomic>
#include <cstdlib>

namespace qx {

namespace {

// Process-wide because OpenSSL takes one set of allocation functions for the
// whole process; written once before the library's first allocation.
RawAllocator raw{std::malloc, std::realloc};

// Each thread's own count, so that one thread's failure never marks another's call.
thread_local uint64_t failures = 0;
// Whether any thread's allocation has failed: the library's state may then
// be short of what it set up once (a one-time set-up that failed is not
// tried again), and a later call can fail without an allocation of its own.
std::atomic<bool> anyFailure{false};

void noteFailure() {
  ++failures;
  anyFailure.store(true, std::memory_order_relaxed);
}

// As the library's own functions do: nothing for 0 bytes.
void* countingMalloc(size_t n, const char*, int) {
  if (n == 0) return nullptr;
  void* p = raw.allocate(n);
  if (p == nullptr) noteFailure();
  return p;
}

void* countingRealloc(void* p, size_t n, const char* file, int line) {
  if (p == nullptr) return countingMalloc(n, file, line);
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  void* q = raw.reallocate(p, n);
  if (q == nullptr) noteFailure();
  return q;
}

void countingFree(void* p, const char*, int) { std::free(p); }

}  // namespace

bool countOpensslAllocationFailures(RawAllocator given) {
  raw.allocate = given.allocate != nullptr ? given.allocate : std::malloc;
  raw.reallocate = given.reallocate != nullptr ? given.reallocate : std::realloc;
  return CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree) == 1;
}

uint64_t opensslAllocationFailures() { return failures; }

bool opensslEverRanOut() { return anyFailure.load(std::memory_order_relaxed); }

bool takeOpensslOutOfMemory(uint64_t mark) {
  // Every entry is looked at: the allocation failure is seldom the last one
  // queued (a decoder that gives up adds its own reason on top).
  bool found = failures != mark;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error())
    if (!ERR_SYSTEM_ERROR(e) && ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) found = true;
  return found;
}

}  // namespace qx
