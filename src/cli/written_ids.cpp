#include "cli/written_ids.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "support/escape.h"

namespace qx {

namespace {

constexpr size_t kFirstSlots = 1024;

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
  for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

/// The run's key from the system's random source; where it has none yet
/// (early at boot), from the clock and the process, which an outsider
/// cannot know in advance either.
void drawKey(uint8_t* key) {
  if (getrandom(key, 16, GRND_NONBLOCK) == 16) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(now.tv_sec) ^
                 static_cast<uint64_t>(getpid()) << 32;
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(mix >> 56);
    mix = mix * 6364136223846793005ull + 1442695040888963407ull;
  }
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

WrittenIds::WrittenIds() { drawKey(key_); }

WrittenIds::WrittenIds(const uint8_t* key) { std::memcpy(key_, key, sizeof key_); }

uint64_t WrittenIds::hashOf(std::string_view id) const {
  const uint64_t hash = sipHash24(key_, id);
  return hash != 0 ? hash : 1;  // 0 marks an empty slot
}

bool WrittenIds::replaced(std::string_view id) {
  makeRoom();
  return !insert(hashOf(id));
}

void WrittenIds::makeRoom() {
  if (2 * (used_ + 1) > slots_.size()) grow();
}

bool WrittenIds::contains(std::string_view id) const {
  if (slots_.empty()) return false;
  const uint64_t hash = hashOf(id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if (slots_[i] == hash) return true;
  }
  return false;
}

bool WrittenIds::insert(uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == hash) return false;
    if (slots_[i] == 0) {
      slots_[i] = hash;
      ++used_;
      return true;
    }
  }
}

void WrittenIds::grow() {
  std::vector<uint64_t> old(slots_.empty() ? kFirstSlots : 2 * slots_.size(), 0);
  old.swap(slots_);
  used_ = 0;
  for (uint64_t hash : old) {
    if (hash != 0) insert(hash);
  }
}

std::string replacedKeyFileWarning(std::string_view id) {
  return "Warning: keybox \"" + escapeControlChars(id) + "\" " + kReplacesEarlierKeyFile + "\n";
}

}  // namespace qx
