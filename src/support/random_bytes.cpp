/*
 * Fills a buffer from getrandom, or wholly from a generator seeded with clock and process id when
 * that call falls short.
 */
#include "support/random_bytes.h"

#include <sys/random.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace qx {

void randomBytes(uint8_t* out, size_t len) {
  if (getrandom(out, len, GRND_NONBLOCK) == static_cast<ssize_t>(len)) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(now.tv_sec) ^
                 static_cast<uint64_t>(getpid()) << 32;
  for (size_t i = 0; i < len; ++i) {
    // Takes the top byte because the low bits of a generator modulo 2^64 repeat after short
    // periods.
    out[i] = static_cast<uint8_t>(mix >> 56);
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
  }
}

}  // namespace qx
