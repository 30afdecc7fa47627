#include "cli/written_ids.h"

#include <cstring>

#include "support/escape.h"
#include "support/random_bytes.h"
#include "support/siphash.h"

namespace qx {

namespace {

constexpr size_t kFirstSlots = 1024;

}  // namespace

WrittenIds::WrittenIds() { randomBytes(key_, sizeof key_); }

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
