#include "keybox/record.h"

#include <cstring>

namespace qx {

KeyboxRecord keyBox;
KeyboxNotes keyboxNotes;

void initElm() {
  std::memset(&keyBox, 0, sizeof keyBox);
  keyboxNotes.deviceId.clear();
  keyboxNotes.refusal.clear();
}

void refuseKeybox(const std::string& reason) {
  if (keyboxNotes.refusal.empty()) keyboxNotes.refusal = reason;
}

}  // namespace qx
