#include "batch.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qx::gen {

namespace {

constexpr long kValidDays = 20 * 365;

/// Where one fresh key of the batch goes: an authority's or a pool slot's.
struct KeyTask {
  KeyAlg alg;
  PkeyPtr* key;
};

/// Every key the batch needs, RSA first: the slow ones start first, so that
/// the last to finish is not an RSA key begun after the rest.
std::vector<KeyTask> keyTasks(uint32_t poolSize, KeyboxBatch* batch) {
  std::vector<KeyTask> tasks;
  for (AlgorithmBatch* alg : {&batch->rsa, &batch->ec}) {
    alg->pool.resize(poolSize);
    tasks.push_back({alg->alg, &alg->root.key});
    tasks.push_back({alg->alg, &alg->intermediate.key});
    for (PkeyPtr& key : alg->pool) tasks.push_back({alg->alg, &key});
  }
  return tasks;
}

/// Makes every task's key on up to jobs threads (the calling thread alone
/// for one job, or when no thread can be started). Key generation is almost
/// the whole of a small batch's time (an RSA-2048 key takes some 100 ms), so
/// the keys are made side by side rather than one after the other. The first
/// failure in task order is the one reported; what a thread throws (memory
/// running out) is thrown on from here once every thread has ended.
bool generateKeys(std::vector<KeyTask>& tasks, uint32_t jobs, std::string* error) {
  std::vector<std::string> errors(tasks.size());
  std::vector<char> failed(tasks.size(), 0);
  std::atomic<size_t> next{0};
  std::mutex thrownMutex;
  std::exception_ptr thrown;
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1)) < tasks.size();) {
        if (!generateKey(tasks[i].alg, tasks[i].key, &errors[i])) failed[i] = 1;
      }
    } catch (...) {
      std::lock_guard lock(thrownMutex);
      if (!thrown) thrown = std::current_exception();
      next = tasks.size();  // the others stop at their next key
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min<size_t>(jobs, tasks.size());
  try {
    while (threads.size() + 1 < wanted) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads: the calling thread and those started make the rest.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (thrown) std::rethrow_exception(thrown);
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (failed[i]) {
      *error = std::move(errors[i]);
      return false;
    }
  }
  return true;
}

/// Signs alg's chain and encodes its keys, once every key exists.
bool finishAlgorithm(const KeyboxBatch& batch, AlgorithmBatch* out, std::string* error) {
  const char* name = out->alg == KeyAlg::kRsa ? "RSA" : "EC";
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
  if (!issueCertificate(root, SubjectKey{out->root.key.get(), nullptr}, nullptr, &out->root.cert, error) ||
      !issueCertificate(intermediate, SubjectKey{out->intermediate.key.get(), nullptr}, &out->root,
                        &out->intermediate.cert, error) ||
      !certificatePem(out->root.cert.get(), &out->rootPem, error) ||
      !certificatePem(out->intermediate.cert.get(), &out->intermediatePem, error)) {
    return false;
  }
  out->poolPublic.resize(out->pool.size());
  out->poolPem.resize(out->pool.size());
  for (size_t i = 0; i < out->pool.size(); ++i) {
    if (!encodePublicKey(out->pool[i].get(), &out->poolPublic[i], error) ||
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

bool makeBatch(uint32_t poolSize, uint32_t jobs, KeyboxBatch* batch, std::string* error) {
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
  batch->ec.alg = KeyAlg::kEc;
  batch->rsa.alg = KeyAlg::kRsa;
  std::vector<KeyTask> tasks = keyTasks(poolSize, batch);
  return generateKeys(tasks, jobs, error) && finishAlgorithm(*batch, &batch->ec, error) &&
         finishAlgorithm(*batch, &batch->rsa, error);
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
