// The RSA_* family is deprecated in OpenSSL 3, but it defines the record's
// bytes; every such call lives here and in convert.cpp.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "carecord/key_fast_path.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cstring>

#include "carecord/pem_block.h"
#include "support/bytes.h"
#include "support/der.h"

namespace qx {

// ---------------------------------------------------------------------------
// The fast conversion of private keys. The plain readers go through the
// provider decoder framework, which costs a hundred times what is done here.
// The fast path takes a key only in the shape where the plain reader provably
// ends with the same bytes, and leaves every other shape to it:
//  - the text's first PEM block (after one matching "EC PARAMETERS" block for
//    EC) is the traditional block, with no header (so not encrypted); the
//    plain reader takes the first block that holds a key, and both read the
//    blocks as PEM_read_bio does (PemBlockReader). PEM_bytes_read_bio would
//    skip blocks of other names and so could pick a later key than the plain
//    reader.
//  - the same d2i that the plain reader's decoder runs accepts it (for EC:
//    the checks that it makes, see ecKeyFast);
//  - the block is DER in the one form that the matching i2d writes for what
//    it decodes to (shortest lengths and integers, the EC private key and
//    point at their full widths, nothing after the key), so the block's bytes
//    are the i2d's bytes and go into the slot as they are: encoding the key
//    again cost half of the fast path (the encoder counts a secret number's
//    bits in constant time, over and over);
//  - nothing in it would come out differently after the plain reader's trip
//    through the provider's key parameters: an RSA key of two primes,
//    version 0, with positive parts; an EC key of version 1 on a named NIST
//    prime curve with its public key, uncompressed.

namespace {

/// The next element, which must carry tag, hold exactly the len (> 0) bytes
/// and have its length in the shortest form.
bool nextIs(DerReader* der, uint8_t tag, const uint8_t* bytes, size_t len) {
  DerReader contents;
  return der->readDerShortest(tag, &contents) && len > 0 && contents.sameAs(bytes, len);
}

/// The next element, an INTEGER in its shortest form and not negative.
bool nextNonNegativeInteger(DerReader* der) {
  DerReader value;
  if (!der->readDerShortest(V_ASN1_INTEGER, &value) || value.empty() || value.data()[0] >= 0x80)
    return false;
  return value.size() == 1 || value.data()[0] != 0 || value.data()[1] >= 0x80;
}

constexpr uint8_t kSequence = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;

bool copyBlock(const PemBlock& block, DerSlot* slot) {
  if (block.len > static_cast<long>(DER_SLOT_SIZE)) return false;
  std::memcpy(slot->data, block.data.get(), static_cast<size_t>(block.len));
  slot->len = static_cast<uint32_t>(block.len);
  return true;
}

// Whether the block is what i2d_RSAPrivateKey writes (DER, by its template)
// for the key it decodes to: version 0, eight integers, nothing more.
bool isRsaKeyDer(const PemBlock& block) {
  static constexpr uint8_t kVersion0[] = {0x00};
  DerReader whole(block.data.get(), static_cast<size_t>(block.len)), fields;
  if (!whole.readDerShortest(kSequence, &fields) || !whole.empty() || !nextIs(&fields, V_ASN1_INTEGER, kVersion0, 1))
    return false;
  for (int part = 0; part < 8; ++part)
    if (!nextNonNegativeInteger(&fields)) return false;
  return fields.empty();
}

bool positive(const BIGNUM* n) { return n != nullptr && !BN_is_negative(n) && !BN_is_zero(n); }

}  // namespace

bool rsaKeyFast(const uint8_t* pem, size_t len, DerSlot* slot) {
  PemBlockReader reader(pem, len);
  PemBlock block;
  if (!reader.next(&block) || !isBareBlock(block, PEM_STRING_RSA) || !isRsaKeyDer(block)) return false;
  const unsigned char* cursor = block.data.get();
  RsaPtr rsa(d2i_RSAPrivateKey(nullptr, &cursor, block.len));
  if (!rsa || RSA_get_version(rsa.get()) != RSA_ASN1_VERSION_DEFAULT ||
      RSA_get_multi_prime_extra_count(rsa.get()) != 0)
    return false;
  const BIGNUM *n, *e, *d, *p, *q, *dmp1, *dmq1, *iqmp;
  RSA_get0_key(rsa.get(), &n, &e, &d);
  RSA_get0_factors(rsa.get(), &p, &q);
  RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
  for (const BIGNUM* part : {n, e, d, p, q, dmp1, dmq1, iqmp})
    if (!positive(part)) return false;
  return copyBlock(block, slot);
}

void FastCurves::make() {
  static constexpr int kNids[] = {NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};
  for (size_t i = 0; i < curves_.size(); ++i) {
    FastCurve& curve = curves_[i];
    curve.group.reset(EC_GROUP_new_by_curve_name(kNids[i]));
    const int len = curve.group ? i2d_ECPKParameters(curve.group.get(), nullptr) : 0;
    curve.parameters.resize(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* out = curve.parameters.data();
    if (len <= 0 || i2d_ECPKParameters(curve.group.get(), &out) != len) curve.group.reset();  // not used
    if (!curve.group) continue;
    curve.orderBytes = (static_cast<size_t>(EC_GROUP_order_bits(curve.group.get())) + 7) / 8;
    curve.fieldBytes = (static_cast<size_t>(EC_GROUP_get_degree(curve.group.get())) + 7) / 8;
  }
  made_ = true;
}

namespace {

/// The parts of an EC key's DER in the one form i2d_ECPrivateKey writes (by
/// its template): version 1, the private key's octets, [0] the parameters, [1]
/// the public key in a bit string with no unused bits, nothing more.
struct EcKeyDer {
  DerReader secret, parameters, point;
};

bool readEcKeyDer(const PemBlock& block, EcKeyDer* key) {
  static constexpr uint8_t kVersion1[] = {0x01};
  DerReader whole(block.data.get(), static_cast<size_t>(block.len)), fields, publicKey, bits;
  if (!whole.readDerShortest(kSequence, &fields) || !whole.empty() || !nextIs(&fields, V_ASN1_INTEGER, kVersion1, 1) ||
      !fields.readDerShortest(V_ASN1_OCTET_STRING, &key->secret) ||
      !fields.readDerShortest(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0, &key->parameters) ||
      !fields.readDerShortest(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 1, &publicKey) || !fields.empty() ||
      !publicKey.readDerShortest(V_ASN1_BIT_STRING, &bits) || !publicKey.empty() || bits.size() < 2 ||
      bits.data()[0] != 0)
    return false;
  key->point = DerReader(bits.data() + 1, bits.size() - 1);
  return true;
}

}  // namespace

// The EC fast path does not run d2i_ECPrivateKey itself but the checks it
// makes on a block of this form, in a group of the same curve: the template
// decodes it, the named curve's group is made, the private key's octets are
// taken as they are (EC_KEY_oct2priv), and EC_KEY_oct2key decodes the point,
// which EC_POINT_oct2point refuses unless it lies on the curve. The form
// itself says the rest: version 1, a named NIST prime curve, a public key,
// uncompressed and at the field's width, the private key at the order's.
bool ecKeyFast(FastCurves& curves, const uint8_t* pem, size_t len, DerSlot* slot) {
  PemBlockReader reader(pem, len);
  PemBlock params, block;
  if (!reader.next(&block)) return false;
  bool hasParams = isBareBlock(block, PEM_STRING_ECPARAMETERS);
  if (hasParams) {
    params = std::move(block);
    if (!reader.next(&block)) return false;
  }
  EcKeyDer key;
  if (!isBareBlock(block, PEM_STRING_ECPRIVATEKEY) || !readEcKeyDer(block, &key)) return false;
  const FastCurve* curve = curves.named(key.parameters.data(), key.parameters.size());
  if (curve == nullptr || key.secret.size() != curve->orderBytes || key.point.size() != 1 + 2 * curve->fieldBytes ||
      key.point.data()[0] != POINT_CONVERSION_UNCOMPRESSED)
    return false;
  if (hasParams && !ByteReader(params.data.get(), static_cast<size_t>(params.len))
                        .sameAs(curve->parameters.data(), curve->parameters.size()))
    return false;
  EcPointPtr point(EC_POINT_new(curve->group.get()));
  if (!point || EC_POINT_oct2point(curve->group.get(), point.get(), key.point.data(), key.point.size(), nullptr) != 1)
    return false;
  return copyBlock(block, slot);
}

}  // namespace qx
