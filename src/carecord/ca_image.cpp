// Building the CA image of one keybox and the last step of every keybox.
#include "carecord/ca_image.h"

#include <openssl/crypto.h>

#include <cstring>

#include "keybox/warnings.h"
#include "support/key_check.h"
#include "support/endian.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

// The section of one key block, or false with the reason naming the item.
bool convertSection(const KeyBlock& block, const char* alg, PemItem keyKind, PemDecoder& decoder,
                    CaKeySection* section, std::string* reason) {
  section->key_der.len = 0;
  section->cert_count = 0;
  section->chain_size = 0;
  if (block.privateKeyLen == 0 && block.numberOfCertificates == 0) return true;  // no key: an empty section

  std::string why;
  if (block.privateKeyLen > kPemTextSize) {
    *reason = std::string(alg) + " private key text is over " + std::to_string(kPemTextSize) + " bytes";
    return false;
  }
  if (!decoder.privateKeyToDer(keyKind, block.privateKeyPem, block.privateKeyLen, &section->key_der, &why)) {
    *reason = why == kOutOfMemory ? why : std::string(alg) + " private key " + why;
    return false;
  }
  uint32_t chain = 0;
  for (uint32_t i = 0; i < block.numberOfCertificates; ++i) {
    const PemCertSlot& cert = block.certificates[i];
    if (!decoder.certificateToDer(cert.pem, cert.len, &section->cert_der[i], &why)) {
      *reason = why == kOutOfMemory ? why : std::string(alg) + " certificate " + std::to_string(i) + " " + why;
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

/// The record of a keybox that passed every check, into record.
bool serialise(const CaImage& image, uint8_t* out, KeyboxConversion* conversion) {
  Printout& printout = conversion->printout;
  printout.addf(Stream::kDiag, "ca_data.header %s:%d", reinterpret_cast<const char*>(image.magic),
                static_cast<int>(loadLe32(image.data_size)));
  if (seraze_ca(out, &image, &printout, &conversion->recordSize) != 0) {
    conversion->refusal = "the CA image breaks its limits";  // never: the image was built above
    return false;
  }
  printout.add(Stream::kDiag, "\n----seralize ok!----\n");
  return true;
}

/// The consistency checks' problems with one section: the key check, the
/// key match and the names, then the signatures, dates and root.
void addSectionWarnings(SectionKey kind, const char* alg, const CaKeySection& section, const ConsistencyChecks& checks,
                        std::vector<std::string>* warnings) {
  std::string reason;
  if (section.key_der.len > 0 && section.key_der.len <= DER_SLOT_SIZE &&
      !checkPrivateKey(kind == SectionKey::kRsa ? KeyKind::kRsa : KeyKind::kEc, section.key_der.data,
                       section.key_der.len, KeyCheckDepth::kAllButPrimality, &reason))
    warnings->push_back(std::string(alg) + " key fails the key check: " + reason);
  checks.checker->checkSection(kind, alg, section, warnings);
  if (checks.verifier != nullptr) checks.verifier->checkSection(alg, section, warnings);
}

/// The warnings of a built image: the consistency checks' problems, then a
/// missing key.
void addImageWarnings(const KeyboxRecord& record, const CaImage& image, const ConsistencyChecks& checks,
                      KeyboxConversion* conversion) {
  std::vector<std::string>& warnings = conversion->warnings;
  if (checks.checker != nullptr) {
    addSectionWarnings(SectionKey::kRsa, "rsa", image.rsa, checks, &warnings);
    addSectionWarnings(SectionKey::kEc, "ecdsa", image.ec, checks, &warnings);
  }
  if (isEmptyBlock(record.rsaKey)) warnings.emplace_back("has no rsa key");
  if (isEmptyBlock(record.ecdsaKey)) warnings.emplace_back("has no ecdsa key");
}

/// Every warning about the keybox, the reader's first, made its refusal.
void refuseForWarnings(const std::vector<std::string>& readerWarnings, KeyboxConversion* conversion) {
  std::string& reason = conversion->refusal;
  const std::vector<std::string>* const all[] = {&readerWarnings, &conversion->warnings};
  for (const std::vector<std::string>* warnings : all) {
    for (const std::string& warning : *warnings) {
      if (!reason.empty()) reason += "; ";
      reason += warning;
    }
  }
  conversion->warnings.clear();
}

}  // namespace

void KeyboxConversion::clear() {
  printout.clear();
  refusal.clear();
  warnings.clear();
  recordSize = 0;
}

bool buildCaImage(const KeyboxRecord& record, PemDecoder& decoder, CaImage* image, std::string* reason) {
  if (!countFits(record.rsaKey, "rsa", reason) || !countFits(record.ecdsaKey, "ecdsa", reason)) return false;

  std::memcpy(image->magic, "CA", 3);
  storeLe32(image->data_size, CA_RECORD_SIZE);
  std::memset(image->real_size, 0, sizeof image->real_size);
  std::memset(image->reserved, 0, sizeof image->reserved);
  // The identifier fills at most 32 of the 36 bytes, so it always ends in a zero.
  std::memset(image->device_id, 0, sizeof image->device_id);
  std::memcpy(image->device_id, record.deviceID, kDeviceIdSize);

  // The RSA key opens the image although the record holds the EC key first.
  return convertSection(record.rsaKey, "rsa", PemItem::kRsaKey, decoder, &image->rsa, reason) &&
         convertSection(record.ecdsaKey, "ecdsa", PemItem::kEcKey, decoder, &image->ec, reason);
}

void wipeImageKeys(CaImage* image) {
  OPENSSL_cleanse(&image->rsa.key_der, sizeof image->rsa.key_der);
  OPENSSL_cleanse(&image->ec.key_der, sizeof image->ec.key_der);
}

bool finishKeybox(ParsedKeybox& keybox, PemDecoder& decoder, CaImage* image, uint8_t* record,
                  KeyboxConversion* out, const ConsistencyChecks& checks, bool keepKeybox) {
  out->clear();
  std::string& reason = out->refusal;
  reason = keybox.notes.refusal;
  if (reason.empty() && std::memchr(keybox.record.deviceID, '/', kDeviceIdSize) != nullptr)
    reason = "device identifier contains '/'";
  if (reason.empty() && buildCaImage(keybox.record, decoder, image, &reason)) {
    addImageWarnings(keybox.record, *image, checks, out);
    if (checks.refuse) refuseForWarnings(keybox.notes.warnings, out);
  }
  const bool made = reason.empty() && serialise(*image, record, out);
  // The keys have done their work, whatever became of the keybox.
  if (!keepKeybox) wipePrivateKeys(&keybox.record);
  wipeImageKeys(image);
  return made;
}

}  // namespace qx
