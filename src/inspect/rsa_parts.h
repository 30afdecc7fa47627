// The numbers of an RSA private key, read from its DER.
#ifndef QX_INSPECT_RSA_PARTS_H_
#define QX_INSPECT_RSA_PARTS_H_

#include <cstddef>
#include <cstdint>

#include "support/ossl_ptr.h"

namespace qx {

/// The eight numbers of a PKCS#1 RSAPrivateKey (after its version), each as
/// the library's decoder reads it: BN_bin2bn of the INTEGER's contents, the
/// sign ignored, which is what d2i_RSAPrivateKey stores in the key. Reading
/// them here costs a fraction of asking the decoded key for each one
/// (EVP_PKEY_get_bn_param goes through the key manager's export and a
/// buffer of 2048 bytes a number), and for a key that the library decoded
/// from these bytes as an RSAPrivateKey they are the same numbers.
struct RsaParts {
  BnPtr n, e, d, p, q, dp, dq, qinv;
};

/// Reads the parts from der: false when der does not start with a SEQUENCE
/// whose first nine elements are INTEGERs of definite length (the version,
/// then n, e, d, p, q, dP, dQ, qInv), or a number cannot be allocated.
/// Whatever follows the ninth (the other primes of a multi-prime key) is
/// not read.
bool readRsaParts(const uint8_t* der, size_t len, RsaParts* parts);

}  // namespace qx

#endif  // QX_INSPECT_RSA_PARTS_H_
