#include "keybox/warnings.h"

#include "support/escape.h"

namespace qx {

namespace {

std::string keyboxWarning(std::string_view deviceId, const std::string& what) {
  return "Warning: keybox \"" + escapeControlChars(deviceId) + "\" " + what + "\n";
}

}  // namespace

bool isEmptyBlock(const KeyBlock& block) { return block.privateKeyLen == 0 && block.numberOfCertificates == 0; }

bool hasNoKey(const KeyboxRecord& record) { return isEmptyBlock(record.rsaKey) && isEmptyBlock(record.ecdsaKey); }

std::string unknownAlgorithmWarning(std::string_view deviceId, const std::string* algorithm) {
  if (algorithm == nullptr) return keyboxWarning(deviceId, "has a Key without an algorithm; it is ignored");
  return keyboxWarning(deviceId, "has a Key of algorithm \"" + escapeControlChars(*algorithm) + "\"; it is ignored");
}

uint32_t droppedCertificates(const KeyBlock& block) {
  uint32_t dropped = 0;
  for (uint32_t slot = 0; slot < kCertSlotsPerKey; ++slot) {
    if (slot >= block.numberOfCertificates && block.certificates[slot].len != 0) ++dropped;
  }
  return dropped;
}

std::string droppedCertificatesWarning(std::string_view deviceId, std::string_view algorithm, const KeyBlock& block,
                                       bool countGiven) {
  const uint32_t dropped = droppedCertificates(block);
  if (dropped == 0) return "";
  const std::string certificates = std::to_string(dropped) + " " + std::string(algorithm) +
                                   (dropped == 1 ? " certificate" : " certificates");
  const char* fate = dropped == 1 ? "; it is dropped" : "; they are dropped";
  if (!countGiven) return keyboxWarning(deviceId, "has " + certificates + " but no NumberOfCertificates" + fate);
  return keyboxWarning(deviceId, "has " + certificates + " beyond the " + std::to_string(block.numberOfCertificates) +
                                     " it declares" + fate);
}

std::string noKeyboxWarning(std::string_view dataFile) {
  return "Warning: data file " + escapeControlChars(dataFile) + " holds no keybox\n";
}

}  // namespace qx
