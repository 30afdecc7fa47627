#include "batch.h"

#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

namespace qx::gen {

namespace {

constexpr long kValidDays = 20 * 365;

bool makeAlgorithm(KeyAlg alg, uint32_t poolSize, const KeyboxBatch& batch, AlgorithmBatch* out, std::string* error) {
  out->alg = alg;
  const char* name = alg == KeyAlg::kRsa ? "RSA" : "EC";
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08X", static_cast<unsigned>(batch.tag));
  CertRequest root;
  root.commonName = std::string("keyboxgen ") + name + " root " + tag;
  root.serial = 1;
  root.isCa = true;
  root.notBefore = batch.notBefore.get();
  root.notAfter = batch.notAfter.get();
  CertRequest intermediate = root;
  intermediate.commonName = std::string("keyboxgen ") + name + " intermediate " + tag;
  intermediate.serial = 2;
  intermediate.pathLength = 0;
  if (!makeSigner(alg, root, nullptr, &out->root, error) ||
      !makeSigner(alg, intermediate, &out->root, &out->intermediate, error) ||
      !certificatePem(out->root.cert.get(), &out->rootPem, error) ||
      !certificatePem(out->intermediate.cert.get(), &out->intermediatePem, error)) {
    return false;
  }
  out->pool.resize(poolSize);
  out->poolPublic.resize(poolSize);
  out->poolPem.resize(poolSize);
  for (uint32_t i = 0; i < poolSize; ++i) {
    if (!generateKey(alg, &out->pool[i], error) || !encodePublicKey(out->pool[i].get(), &out->poolPublic[i], error) ||
        !traditionalKeyPem(out->pool[i].get(), &out->poolPem[i], error)) {
      return false;
    }
  }
  return true;
}

bool makeKey(const KeyboxBatch& batch, const AlgorithmBatch& alg, uint32_t index, const std::string& deviceId,
             GeneratedKey* key, std::string* error) {
  size_t slot = (index - 1) % alg.pool.size();
  CertRequest device;
  device.commonName = deviceId;
  device.serial = deviceSerialFor(batch, index);
  device.notBefore = batch.notBefore.get();
  device.notAfter = batch.notAfter.get();
  X509Ptr cert;
  if (!issueCertificate(device, SubjectKey{alg.pool[slot].get(), alg.poolPublic[slot].get()}, &alg.intermediate, &cert,
                        error) ||
      !certificatePem(cert.get(), &key->deviceCertPem, error)) {
    return false;
  }
  key->keyPem = alg.poolPem[slot];
  key->intermediatePem = alg.intermediatePem;
  key->rootPem = alg.rootPem;
  return true;
}

}  // namespace

bool makeBatch(uint32_t poolSize, KeyboxBatch* batch, std::string* error) {
  if (poolSize == 0 || poolSize > kMaxPoolSize) {
    *error = "pool size out of range";
    return false;
  }
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) {
    *error = "cannot draw random bytes";
    return false;
  }
  batch->tag = static_cast<uint32_t>(tag[0]) << 24 | static_cast<uint32_t>(tag[1]) << 16 |
               static_cast<uint32_t>(tag[2]) << 8 | tag[3];
  // Valid from a day ago, so that a verifier whose clock is a little behind
  // still accepts the chain.
  time_t now = time(nullptr);
  batch->notBefore.reset(X509_time_adj_ex(nullptr, -1, 0, &now));
  batch->notAfter.reset(X509_time_adj_ex(nullptr, kValidDays, 0, &now));
  if (batch->notBefore == nullptr || batch->notAfter == nullptr) {
    *error = "cannot set the validity period";
    return false;
  }
  return makeAlgorithm(KeyAlg::kEc, poolSize, *batch, &batch->ec, error) &&
         makeAlgorithm(KeyAlg::kRsa, poolSize, *batch, &batch->rsa, error);
}

uint64_t deviceSerialFor(const KeyboxBatch& batch, uint32_t index) {
  return static_cast<uint64_t>(batch.tag) << 32 | index;
}

std::string deviceIdFor(const KeyboxBatch& batch, uint32_t index) {
  char id[17];
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(deviceSerialFor(batch, index)));
  return id;
}

bool makeKeybox(const KeyboxBatch& batch, uint32_t index, GeneratedKeybox* keybox, std::string* error) {
  keybox->deviceId = deviceIdFor(batch, index);
  return makeKey(batch, batch.ec, index, keybox->deviceId, &keybox->ec, error) &&
         makeKey(batch, batch.rsa, index, keybox->deviceId, &keybox->rsa, error);
}

}  // namespace qx::gen
