// Building the CA image of one keybox and the last step of every keybox.
#include <openssl/crypto.h>

#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "carecord/convert.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "keybox/reader.h"
#include "keyfile/writer.h"
#include "support/endian.h"

namespace qx {

namespace {

// The section of one key block, or false with the reason naming the item.
bool convertSection(KeyBlock& block, const char* alg, PemItem keyKind, CaKeySection* section, std::string* reason) {
  section->key_der.len = 0;
  section->cert_count = 0;
  section->chain_size = 0;
  if (block.privateKeyLen == 0 && block.numberOfCertificates == 0) return true;  // no key: an empty section

  std::string why;
  if (block.privateKeyLen > kPemTextSize) {
    *reason = std::string(alg) + " private key text is over " + std::to_string(kPemTextSize) + " bytes";
    return false;
  }
  if (!pemKeyToDer(keyKind, block.privateKeyPem, block.privateKeyLen, &section->key_der, &why)) {
    *reason = std::string(alg) + " private key " + why;
    return false;
  }
  uint32_t chain = 0;
  for (uint32_t i = 0; i < block.numberOfCertificates; ++i) {
    PemCertSlot& cert = block.certificates[i];
    if (!parseX509(cert.pem, cert.len, &section->cert_der[i], &why)) {
      *reason = std::string(alg) + " certificate " + std::to_string(i) + " " + why;
      return false;
    }
    chain += 4 + section->cert_der[i].len;
  }
  section->cert_count = block.numberOfCertificates;
  section->chain_size = chain;
  return true;
}

bool countFits(const KeyBlock& block, const char* alg, std::string* reason) {
  if (block.numberOfCertificates <= kCaCertSlots) return true;
  *reason = std::string(alg) + " declares " + std::to_string(static_cast<int32_t>(block.numberOfCertificates)) +
            " certificates; at most " + std::to_string(kCaCertSlots) + " fit";
  return false;
}

bool isEmptyBlock(const KeyBlock& block) { return block.privateKeyLen == 0 && block.numberOfCertificates == 0; }

int32_t skipKeybox(const std::string& reason) {
  progressClear();
  std::fprintf(stderr, "Error: keybox \"%s\" skipped: %s\n", keyboxNotes.deviceId.c_str(), reason.c_str());
  return -1;
}

}  // namespace

bool buildCaImage(KeyboxRecord& record, CaImage* image, std::string* reason) {
  if (!countFits(record.rsaKey, "rsa", reason) || !countFits(record.ecdsaKey, "ecdsa", reason)) return false;

  std::memcpy(image->magic, "CA", 3);
  storeLe32(image->data_size, CA_RECORD_SIZE);
  std::memset(image->real_size, 0, sizeof image->real_size);
  std::memset(image->reserved, 0, sizeof image->reserved);
  // The identifier fills at most 32 of the 36 bytes, so it always ends in a zero.
  std::memset(image->device_id, 0, sizeof image->device_id);
  std::memcpy(image->device_id, record.deviceID, kDeviceIdSize);

  // The RSA key opens the image although the record holds the EC key first.
  return convertSection(record.rsaKey, "rsa", PemItem::kRsaKey, &image->rsa, reason) &&
         convertSection(record.ecdsaKey, "ecdsa", PemItem::kEcKey, &image->ec, reason);
}

int32_t finishKeybox() {
  std::string reason = keyboxNotes.refusal;
  if (reason.empty() && std::memchr(keyBox.deviceID, '/', kDeviceIdSize) != nullptr)
    reason = "device identifier contains '/'";
  if (reason.empty()) buildCaImage(keyBox, &ca_data, &reason);
  if (!reason.empty()) return skipKeybox(reason);

  // A warning must not land on the progress line.
  if (isEmptyBlock(keyBox.rsaKey) || isEmptyBlock(keyBox.ecdsaKey)) progressClear();
  if (isEmptyBlock(keyBox.rsaKey))
    std::fprintf(stderr, "Warning: keybox \"%s\" has no rsa key\n", keyboxNotes.deviceId.c_str());
  if (isEmptyBlock(keyBox.ecdsaKey))
    std::fprintf(stderr, "Warning: keybox \"%s\" has no ecdsa key\n", keyboxNotes.deviceId.c_str());

  // The record holds both private keys; it is wiped before the call ends.
  std::array<uint8_t, CA_RECORD_SIZE> record{};
  diag("ca_data.header %s:%d", reinterpret_cast<const char*>(ca_data.magic),
       static_cast<int>(loadLe32(ca_data.data_size)));
  if (seraze_ca(record.data(), &ca_data) != 0) return skipKeybox("the CA image breaks its limits");  // never: built above
  diag("\n----seralize ok!----\n");

  assert(keyboxindex >= 0);
  int32_t written = writeKeyFile(record.data(), ca_data.device_id);
  OPENSSL_cleanse(record.data(), record.size());
  if (written != 0) return -1;
  initElm();
  return 0;
}

}  // namespace qx
