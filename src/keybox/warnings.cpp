#include "keybox/warnings.h"

#include "support/escape.h"

namespace qx {

bool isEmptyBlock(const KeyBlock& block) { return block.privateKeyLen == 0 && block.numberOfCertificates == 0; }

bool hasNoKey(const KeyboxRecord& record) { return isEmptyBlock(record.rsaKey) && isEmptyBlock(record.ecdsaKey); }

std::string unknownAlgorithmWarning(const std::string* algorithm) {
  if (algorithm == nullptr) return "has a Key without an algorithm; it is ignored";
  return "has a Key of algorithm \"" + escapeControlChars(*algorithm) + "\"; it is ignored";
}

uint32_t droppedCertificates(const KeyBlock& block) {
  uint32_t dropped = 0;
  for (uint32_t slot = 0; slot < kCertSlotsPerKey; ++slot) {
    if (slot >= block.numberOfCertificates && block.certificates[slot].len != 0) ++dropped;
  }
  return dropped;
}

std::string droppedCertificatesWarning(std::string_view algorithm, const KeyBlock& block, bool countGiven) {
  const uint32_t dropped = droppedCertificates(block);
  if (dropped == 0) return "";
  const std::string certificates = std::to_string(dropped) + " " + std::string(algorithm) +
                                   (dropped == 1 ? " certificate" : " certificates");
  const char* fate = dropped == 1 ? "; it is dropped" : "; they are dropped";
  if (!countGiven) return "has " + certificates + " but no NumberOfCertificates" + fate;
  return "has " + certificates + " beyond the " + std::to_string(block.numberOfCertificates) + " it declares" + fate;
}

}  // namespace qx
