/*
 * Computes the keyed 64-bit hash SipHash-2-4: the 16-byte key sets up four state words, two rounds
 * absorb each 8-byte block, and four rounds finish.
 */
#include "support/siphash.h"

#include <cstddef>

namespace qx {

namespace {

// b must be 1 to 63, as a shift by 64 is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

/// One SipHash round over the four state words.
void sipRound(uint64_t* v) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13) ^ v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17) ^ v[2];
  v[2] = rotl(v[2], 32);
}

uint64_t load64(const uint8_t* p) {
  uint64_t x = 0;
  // Little-endian whatever the host, and p needs no alignment.
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

}  // namespace

uint64_t sipHash24(const uint8_t* key, std::string_view data) {
  const uint64_t k0 = load64(key), k1 = load64(key + 8);
  uint64_t v[4] = {k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
                   k1 ^ 0x7465646279746573ull};
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t whole = data.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load64(bytes + i);
    v[3] ^= m;
    sipRound(v);
    sipRound(v);
    v[0] ^= m;
  }
  // The top byte is the length modulo 256: 11 bytes leave three tail bytes in bits 0 to 23 and 11
  // in bits 56 to 63. Empty data still gets this block.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = whole; i < data.size(); ++i) last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - whole));
  v[3] ^= last;
  sipRound(v);
  sipRound(v);
  v[0] ^= last;
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) sipRound(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace qx
