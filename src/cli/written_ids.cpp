#include "cli/written_ids.h"

#include <functional>

#include "support/escape.h"

namespace qx {

namespace {

constexpr size_t kFirstSlots = 1024;

}  // namespace

uint64_t WrittenIds::hashOf(std::string_view id) {
  const uint64_t hash = std::hash<std::string_view>{}(id);
  return hash != 0 ? hash : 1;  // 0 marks an empty slot
}

bool WrittenIds::replaced(std::string_view id) {
  makeRoom();
  return !insert(hashOf(id));
}

bool WrittenIds::has(std::string_view id) const {
  if (slots_.empty()) return false;
  const uint64_t hash = hashOf(id);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask)
    if (slots_[i] == hash) return true;
  return false;
}

void WrittenIds::makeRoom() {
  if (2 * (used_ + 1) > slots_.size()) grow();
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
  return "Warning: keybox \"" + escapeControlChars(id) + "\" replaces the key file of an earlier keybox of this run\n";
}

}  // namespace qx
