// The fast conversion of private keys: a key in the one shape where the
// plain conversion provably gives the block's own bytes goes into the slot as
// it is; every other shape is left to the plain conversion.
#ifndef QX_CARECORD_KEY_FAST_PATH_H_
#define QX_CARECORD_KEY_FAST_PATH_H_

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "carecord/ca_record.h"
#include "support/bytes.h"
#include "support/ossl_ptr.h"

namespace qx {

using RsaPtr = std::unique_ptr<RSA, OsslFree<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, OsslFree<EC_KEY_free>>;

/// A named curve of the EC fast path: the group that d2i_ECPrivateKey makes
/// for the curve's name (EC_GROUP_new_by_curve_name), the DER of that name as
/// i2d_ECPKParameters writes it, and the widths that i2d_ECPrivateKey pads the
/// private key (EC_KEY_priv2buf: the order's) and each coordinate of the
/// public point (EC_POINT_point2oct: the field's) to.
struct FastCurve {
  EcGroupPtr group;
  std::vector<uint8_t> parameters;
  size_t orderBytes = 0;
  size_t fieldBytes = 0;
};

/// The named NIST prime curves of the EC fast path, made once per decoder on
/// its first EC key: making the group cost d2i_ECPrivateKey three quarters of
/// its time (the Montgomery constants of the order).
class FastCurves {
 public:
  /// The curve whose parameters are exactly der, or null.
  const FastCurve* named(const uint8_t* der, size_t len) {
    if (!made_) make();
    for (const FastCurve& curve : curves_)
      if (curve.group && !curve.parameters.empty() &&
          ByteReader(der, len).sameAs(curve.parameters.data(), curve.parameters.size()))
        return &curve;
    return nullptr;
  }

 private:
  void make();

  std::array<FastCurve, 4> curves_;
  bool made_ = false;
};

/// The RSA key of the text into slot by the fast path; false leaves it to
/// the plain conversion (slot may then hold anything).
bool rsaKeyFast(const uint8_t* pem, size_t len, DerSlot* slot);

/// The EC key of the text into slot by the fast path, with the curves of
/// one decoder; false as for rsaKeyFast.
bool ecKeyFast(FastCurves& curves, const uint8_t* pem, size_t len, DerSlot* slot);

}  // namespace qx

#endif  // QX_CARECORD_KEY_FAST_PATH_H_
