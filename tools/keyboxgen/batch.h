// The keys and authorities one generated data file shares, and the keyboxes
// made from them.
#ifndef QX_TOOLS_KEYBOXGEN_BATCH_H_
#define QX_TOOLS_KEYBOXGEN_BATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ossl_ptr.h"
#include "pki.h"

namespace qx::gen {

inline constexpr uint32_t kDefaultPoolSize = 8;
inline constexpr uint32_t kMaxPoolSize = 256;

/// One algorithm's part of a batch: a small pool of device key pairs, each
/// encoded once, because key generation (RSA above all) is slow; and the root
/// and intermediate that sign every device certificate of the file, as in
/// real batches.
struct AlgorithmBatch {
  KeyAlg alg = KeyAlg::kRsa;
  std::vector<PkeyPtr> pool;
  std::vector<PubkeyPtr> poolPublic;
  std::vector<std::string> poolPem;
  Signer root;
  Signer intermediate;
  std::string rootPem;
  std::string intermediatePem;
};

/// What every keybox of one file shares: a random tag that starts every
/// device identifier (so that files made apart do not overwrite each other's
/// key files), one validity period, and both algorithms' keys and chains.
struct KeyboxBatch {
  uint32_t tag = 0;
  Asn1TimePtr notBefore;
  Asn1TimePtr notAfter;
  AlgorithmBatch ec;
  AlgorithmBatch rsa;
};

/// One key of a generated keybox: the pool key's PEM, the device certificate
/// made for this keybox, and views of the batch's intermediate and root, in
/// chain order.
struct GeneratedKey {
  std::string_view keyPem;
  std::string deviceCertPem;
  std::string_view intermediatePem;
  std::string_view rootPem;
};

/// One keybox: its identifier and its two keys.
struct GeneratedKeybox {
  std::string deviceId;
  GeneratedKey ec;
  GeneratedKey rsa;
};

/// Makes poolSize key pairs per algorithm and both chains' authorities, the
/// keys on up to jobs threads at once.
bool makeBatch(uint32_t poolSize, uint32_t jobs, KeyboxBatch* batch, std::string* error);

/// The identifier of keybox index (from 1): the batch tag and the index as
/// 16 hexadecimal digits. The device certificate's serial is the same number.
std::string deviceIdFor(const KeyboxBatch& batch, uint32_t index);
uint64_t deviceSerialFor(const KeyboxBatch& batch, uint32_t index);

/// Makes keybox index (from 1): pool key (index - 1) mod pool size of each
/// algorithm and a fresh device certificate for it. The result holds views
/// into batch, which must outlive it.
bool makeKeybox(const KeyboxBatch& batch, uint32_t index, GeneratedKeybox* keybox, std::string* error);

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_BATCH_H_
