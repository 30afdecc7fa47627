#include "keybox/record.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qx {

void initElm(ParsedKeybox* keybox) {
  std::memset(&keybox->record, 0, sizeof keybox->record);
  keybox->notes.deviceId.clear();
  keybox->notes.refusal.clear();
  keybox->notes.warnings.clear();
}

void refuseKeybox(KeyboxNotes* notes, const std::string& reason) {
  if (notes->refusal.empty()) notes->refusal = reason;
}

void wipePrivateKeys(KeyboxRecord* record) {
  OPENSSL_cleanse(record->rsaKey.privateKeyPem, sizeof record->rsaKey.privateKeyPem);
  OPENSSL_cleanse(record->ecdsaKey.privateKeyPem, sizeof record->ecdsaKey.privateKeyPem);
}

}  // namespace qx
