// PEM to DER for the CA image: the plain conversion that defines the record's
// bytes, and PemDecoder, which gives the same bytes faster.
//
// The RSA_*, EC_KEY_* and PEM_read_bio_RSAPrivateKey family is deprecated in
// OpenSSL 3, but it defines the record's bytes and is the fast way to them;
// every such call lives in this file.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "carecord/convert.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "keyfile/bytes.h"
#include "support/endian.h"
#include "support/ossl_ptr.h"
#include "support/out_of_memory.h"

namespace qx {

namespace {

struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
// Wipes a secret before it goes back to the heap.
struct ClearFree {
  size_t len = 0;
  void operator()(unsigned char* p) const { OPENSSL_clear_free(p, len); }
};

using RsaPtr = std::unique_ptr<RSA, OsslFree<RSA_free>>;
using EcKeyPtr = std::unique_ptr<EC_KEY, OsslFree<EC_KEY_free>>;

// Every PEM reader gets this callback, so that an encrypted item fails at once
// instead of asking for a pass phrase on the terminal. A negative result
// refuses; 0 would try an empty pass phrase.
int refusePassPhrase(char*, int, int, void*) { return -1; }

BioPtr memoryBio(const uint8_t* pem, size_t len) {
  if (pem == nullptr || len > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(pem, static_cast<int>(len)));
}

// ---------------------------------------------------------------------------
// The plain conversion: the library's PEM reader of the item's kind and the
// matching DER encoder. It defines the bytes of the record.

/// One decoded item, whichever its kind.
struct Decoded {
  RsaPtr rsa;
  EcKeyPtr ec;
  X509Ptr cert;
};

bool decodePlain(PemItem item, const uint8_t* pem, size_t len, Decoded* out) {
  // The key readers skip a block they cannot use only when the first error
  // queued is theirs: one left by an earlier call (a fast path that gave up)
  // would make them refuse a key that they read from a clean queue.
  ERR_clear_error();
  BioPtr bio = memoryBio(pem, len);
  if (!bio) return false;
  switch (item) {
    case PemItem::kRsaKey:
      out->rsa.reset(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->rsa != nullptr;
    case PemItem::kEcKey:
      out->ec.reset(PEM_read_bio_ECPrivateKey(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->ec != nullptr;
    case PemItem::kCertificate:
      out->cert.reset(PEM_read_bio_X509(bio.get(), nullptr, refusePassPhrase, nullptr));
      return out->cert != nullptr;
  }
  return false;
}

// With out null, returns the DER length only (the encoders' convention).
int encodePlain(PemItem item, const Decoded& decoded, unsigned char** out) {
  switch (item) {
    case PemItem::kRsaKey: return i2d_RSAPrivateKey(decoded.rsa.get(), out);
    case PemItem::kEcKey: return i2d_ECPrivateKey(decoded.ec.get(), out);
    case PemItem::kCertificate: return i2d_X509(decoded.cert.get(), out);
  }
  return -1;
}

std::string derTooLong(int len) {
  return "DER is " + std::to_string(len) + " bytes; at most " + std::to_string(DER_SLOT_SIZE) + " fit";
}

// The plain conversion straight into slot. On failure *why names the fault;
// mark is the count of the library's failed allocations before the item was
// begun, so that a failure for want of memory is told from bad text.
bool plainIntoSlot(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* why, uint64_t mark) {
  Decoded decoded;
  int derLen = decodePlain(item, pem, len, &decoded) ? encodePlain(item, decoded, nullptr) : -1;
  if (derLen <= 0) {
    // A text that fails only for want of memory is no bad text.
    *why = takeOpensslOutOfMemory(mark) ? kOutOfMemory : "does not decode";
    return false;
  }
  if (derLen > static_cast<int>(DER_SLOT_SIZE)) {
    *why = derTooLong(derLen);
    return false;
  }
  unsigned char* cursor = slot->data;
  if (encodePlain(item, decoded, &cursor) != derLen) {
    *why = takeOpensslOutOfMemory(mark) ? kOutOfMemory : "does not decode";
    return false;
  }
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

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

/// One PEM block as PEM_read_bio gives it; the data is wiped when freed.
struct PemBlock {
  std::unique_ptr<char, OpensslFree> name;
  std::unique_ptr<char, OpensslFree> header;
  std::unique_ptr<unsigned char, ClearFree> data;
  long len = 0;
};

bool readPemBlock(BIO* bio, PemBlock* block) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return false;
  block->name.reset(name);
  block->header.reset(header);
  block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{static_cast<size_t>(len)});
  block->len = len;
  return name != nullptr && header != nullptr && data != nullptr && len > 0;
}

bool isBareBlock(const PemBlock& block, const char* name) {
  return std::strcmp(block.name.get(), name) == 0 && block.header.get()[0] == '\0';
}

// PEM blocks in the layout that PEM writers give, read here instead of by
// PEM_read_bio: that makes three BIOs a block, and every BIO_new and BIO_free
// takes the default library context's one ex_data lock for writing, which a
// dozen threads then queue for. The layout: empty lines at most, the BEGIN
// line (a name of capitals, digits and spaces), lines of 64 base64
// characters (the last 1 to 64, with "=" padding only at its end, 4n in all),
// and the END line of the same name; each line ends in LF or CRLF, the END
// line may end the text. PEM_read_bio (PEM_read_bio_ex, get_name,
// get_header_and_data) gives such text exactly this name, an empty header and
// the lines' base64 decoding: it reads every line whole (its limit is 254
// bytes), none changes when it strips trailing blanks, none holds the ':' that
// starts a header or is the blank line that ends one, and EVP_DecodeUpdate
// decodes the characters, 64 at a time, with the block decoder that
// EVP_DecodeBlock runs on them all at once. Other text takes PEM_read_bio.

constexpr std::string_view kBeginLine = "-----BEGIN ", kEndLine = "-----END ", kLineTail = "-----";
constexpr size_t kBase64Line = 64;

// The next line of text without its LF or CRLF; *ended tells whether one was there.
std::string_view nextLine(std::string_view* text, bool* ended) {
  const size_t lf = text->find('\n');
  *ended = lf != std::string_view::npos;
  std::string_view line = text->substr(0, lf);
  text->remove_prefix(*ended ? lf + 1 : text->size());
  if (*ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isLaidOutName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
  });
}

// Reads the block that opens *text, if it is laid out so, and moves *text past it.
bool readLaidOutBlock(std::string_view* text, PemBlock* block) {
  std::string_view rest = *text, line;
  bool ended = false;
  do {
    line = nextLine(&rest, &ended);
  } while (line.empty() && ended);
  if (!ended || line.size() < kBeginLine.size() + kLineTail.size() || !line.starts_with(kBeginLine) ||
      !line.ends_with(kLineTail))
    return false;
  const std::string_view name = line.substr(kBeginLine.size(), line.size() - kBeginLine.size() - kLineTail.size());
  if (!isLaidOutName(name)) return false;

  std::string base64;  // the characters of every line; a private key's, wiped below
  base64.reserve(rest.size());
  size_t padding = 0;
  bool lastLine = false;
  for (line = nextLine(&rest, &ended); !line.starts_with(kEndLine); line = nextLine(&rest, &ended)) {
    if (!ended || lastLine || line.empty() || line.size() > kBase64Line) break;
    lastLine = line.size() < kBase64Line;
    const size_t digits = line.find_last_not_of('=') + 1;  // 0 when all padding
    padding = line.size() - digits;
    if (!std::all_of(line.begin(), line.begin() + static_cast<long>(digits), isBase64)) break;
    base64.append(line);
    if (padding > 0) lastLine = true;
  }
  const size_t chars = base64.size();
  // Every line but the last holds 64 characters, so the last one holds the
  // padding, and a whole number of quads ends in at most two "=".
  bool laidOut = line.size() == kEndLine.size() + name.size() + kLineTail.size() && line.starts_with(kEndLine) &&
                 line.substr(kEndLine.size(), name.size()) == name && line.ends_with(kLineTail) && chars > 0 &&
                 chars % 4 == 0 && padding <= 2;
  if (laidOut) {
    const size_t len = chars / 4 * 3;
    unsigned char* data = static_cast<unsigned char*>(OPENSSL_malloc(len));
    block->name.reset(OPENSSL_strndup(name.data(), name.size()));
    block->header.reset(OPENSSL_strdup(""));
    block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{len});
    laidOut = data != nullptr && block->name && block->header &&
              EVP_DecodeBlock(data, reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(chars)) ==
                  static_cast<int>(len);
    block->len = static_cast<long>(len - padding);
  }
  OPENSSL_cleanse(base64.data(), base64.size());
  if (laidOut) *text = rest;
  return laidOut;
}

/// Reads a text's PEM blocks one after another, as PEM_read_bio does on a
/// BIO of the text: laid-out blocks here, the rest (from the first that is
/// not) by PEM_read_bio, over what is left of the text.
class PemBlockReader {
 public:
  PemBlockReader(const uint8_t* pem, size_t len)
      : rest_(pem == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(pem), len)) {}

  bool next(PemBlock* block) {
    if (!bio_ && readLaidOutBlock(&rest_, block)) return true;
    if (!bio_) bio_ = memoryBio(reinterpret_cast<const uint8_t*>(rest_.data()), rest_.size());
    return bio_ && readPemBlock(bio_.get(), block);
  }

 private:
  std::string_view rest_;
  BioPtr bio_;
};

/// The next element, which must carry tag, hold exactly the len (> 0) bytes
/// and have its length in the shortest form.
bool nextIs(ByteReader* der, uint8_t tag, const uint8_t* bytes, size_t len) {
  ByteReader contents;
  return der->readDer(tag, &contents, ByteReader::Lengths::kShortest) && len > 0 && contents.sameAs(bytes, len);
}

/// The next element, an INTEGER in its shortest form and not negative.
bool nextNonNegativeInteger(ByteReader* der) {
  ByteReader value;
  if (!der->readDer(V_ASN1_INTEGER, &value, ByteReader::Lengths::kShortest) || value.empty() || value.data()[0] >= 0x80)
    return false;
  return value.size() == 1 || value.data()[0] != 0 || value.data()[1] >= 0x80;
}

constexpr uint8_t kSequence = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
constexpr ByteReader::Lengths kShortest = ByteReader::Lengths::kShortest;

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
  ByteReader whole(block.data.get(), static_cast<size_t>(block.len)), fields;
  if (!whole.readDer(kSequence, &fields, kShortest) || !whole.empty() || !nextIs(&fields, V_ASN1_INTEGER, kVersion0, 1))
    return false;
  for (int part = 0; part < 8; ++part)
    if (!nextNonNegativeInteger(&fields)) return false;
  return fields.empty();
}

bool positive(const BIGNUM* n) { return n != nullptr && !BN_is_negative(n) && !BN_is_zero(n); }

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

using EcGroupPtr = std::unique_ptr<EC_GROUP, OsslFree<EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, OsslFree<EC_POINT_free>>;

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
      if (curve.group && !curve.parameters.empty() && ByteReader(der, len).sameAs(curve.parameters.data(), curve.parameters.size()))
        return &curve;
    return nullptr;
  }

 private:
  void make() {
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

  std::array<FastCurve, 4> curves_;
  bool made_ = false;
};

/// The parts of an EC key's DER in the one form i2d_ECPrivateKey writes (by
/// its template): version 1, the private key's octets, [0] the parameters, [1]
/// the public key in a bit string with no unused bits, nothing more.
struct EcKeyDer {
  ByteReader secret, parameters, point;
};

bool readEcKeyDer(const PemBlock& block, EcKeyDer* key) {
  static constexpr uint8_t kVersion1[] = {0x01};
  ByteReader whole(block.data.get(), static_cast<size_t>(block.len)), fields, publicKey, bits;
  if (!whole.readDer(kSequence, &fields, kShortest) || !whole.empty() || !nextIs(&fields, V_ASN1_INTEGER, kVersion1, 1) ||
      !fields.readDer(V_ASN1_OCTET_STRING, &key->secret, kShortest) ||
      !fields.readDer(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0, &key->parameters, kShortest) ||
      !fields.readDer(V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 1, &publicKey, kShortest) || !fields.empty() ||
      !publicKey.readDer(V_ASN1_BIT_STRING, &bits, kShortest) || !publicKey.empty() || bits.size() < 2 ||
      bits.data()[0] != 0)
    return false;
  key->point = ByteReader(bits.data() + 1, bits.size() - 1);
  return true;
}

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

// ---------------------------------------------------------------------------
// Certificates in a library context that holds only the null provider.
//
// In OpenSSL 3.0 d2i_X509 also decodes the certificate's public key, through
// the provider decoders of the certificate's library context
// (x509_pubkey_ex_d2i_ex): nine tenths of what a certificate costs. That
// decoding is opportunistic: its errors are dropped, the certificate decodes
// whether the key does or not, and nothing that i2d_X509 writes comes from the
// key (the TBS goes out as it came in, the rest from the parsed fields). It
// can only refuse a certificate by decoding the key without reading the whole
// SubjectPublicKeyInfo (or when memory runs out), and the decoders read
// exactly one DER element, so that cannot happen when that element has a
// definite length. In the null context there is no decoder at all. So a
// certificate that decodes there, its key info of definite length, decodes in
// the default context too, to the same DER. The block is the one that
// PEM_read_bio_X509 (PEM_ASN1_read_bio over d2i_X509) takes: the same
// PEM_bytes_read_bio call picks it (or, for laid-out text, the block it would
// pick), with the same block names taken and skipped, the same pass phrase
// callback and the same text around it. Every other certificate, and every
// refusal, takes the plain way.

using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, OsslFree<OSSL_PROVIDER_unload>>;

// Reads one element's header with the library's own header reader (the one
// d2i uses); false when it is malformed or its length indefinite.
bool readDefiniteHeader(const unsigned char** at, long* left, long* contentLen, int* tag, int* tagClass) {
  const unsigned char* p = *at;
  const int flags = ASN1_get_object(&p, contentLen, tag, tagClass, *left);
  if ((flags & 0x80) != 0 || (flags & 1) != 0) return false;
  *left -= p - *at;
  *at = p;
  return true;
}

// Whether the certificate's SubjectPublicKeyInfo has a definite length, and
// so has everything in front of it (so that this walk finds it as d2i did).
bool keyInfoIsDefinite(const unsigned char* der, long len) {
  const unsigned char* at = der;
  long left = len, contentLen = 0;
  int tag = 0, tagClass = 0;
  for (int level = 0; level < 2; ++level) {  // Certificate, then TBSCertificate
    if (!readDefiniteHeader(&at, &left, &contentLen, &tag, &tagClass)) return false;
    left = contentLen;
  }
  // version [0] (optional), serialNumber, signature, issuer, validity,
  // subject, subjectPublicKeyInfo.
  for (int field = 0, keyField = 5;; ++field) {
    if (!readDefiniteHeader(&at, &left, &contentLen, &tag, &tagClass)) return false;
    if (field == 0 && tag == 0 && tagClass == V_ASN1_CONTEXT_SPECIFIC) keyField = 6;
    if (field == keyField) return true;
    at += contentLen;
    left -= contentLen;
  }
}

// The DER of the block PEM_bytes_read_bio(PEM_STRING_X509) takes: the first
// one named "CERTIFICATE" or "X509 CERTIFICATE" (check_pem skips the others),
// decrypted if its header says so. Laid out, with those names, it is the
// first block, and its empty header asks for no decryption.
bool readCertificateBlock(const uint8_t* pem, size_t len, PemBlock* block) {
  std::string_view text(reinterpret_cast<const char*>(pem), pem == nullptr ? 0 : len);
  if (readLaidOutBlock(&text, block) && (std::strcmp(block->name.get(), PEM_STRING_X509) == 0 ||
                                         std::strcmp(block->name.get(), PEM_STRING_X509_OLD) == 0))
    return true;
  BioPtr bio = memoryBio(pem, len);
  unsigned char* data = nullptr;
  long dataLen = 0;
  if (!bio || !PEM_bytes_read_bio(&data, &dataLen, nullptr, PEM_STRING_X509, bio.get(), refusePassPhrase, nullptr))
    return false;
  block->data = std::unique_ptr<unsigned char, ClearFree>(data, ClearFree{static_cast<size_t>(dataLen)});
  block->len = dataLen;
  return true;
}

bool certWithoutKeyDecoder(OSSL_LIB_CTX* nullContext, const uint8_t* pem, size_t len, DerSlot* slot) {
  PemBlock block;
  if (!readCertificateBlock(pem, len, &block)) return false;
  const unsigned char* data = block.data.get();
  // Decoded in the null context, the public key finds no decoder; the DER and
  // the decision are still the default context's (see above).
  X509* decoded = X509_new_ex(nullContext, nullptr);
  const unsigned char* cursor = data;
  if (decoded == nullptr || d2i_X509(&decoded, &cursor, block.len) == nullptr) return false;  // d2i freed it
  X509Ptr cert(decoded);
  if (!keyInfoIsDefinite(data, cursor - data)) return false;
  const int derLen = i2d_X509(cert.get(), nullptr);
  if (derLen <= 0 || derLen > static_cast<int>(DER_SLOT_SIZE)) return false;
  unsigned char* out = slot->data;
  if (i2d_X509(cert.get(), &out) != derLen) return false;
  slot->len = static_cast<uint32_t>(derLen);
  return true;
}

// ---------------------------------------------------------------------------
// Converted certificates by their exact PEM text. A data file repeats its
// intermediate and root certificates in every keybox. A hit copies the DER
// that the conversion gave for the same text, so it cannot differ from a
// miss. Only certificates are kept: they are public, keys are not.

struct CachedCert {
  std::string pem;
  size_t hash = 0;
  uint64_t lastUse = 0;  // 0: empty
  bool fast = false;     // converted without the key decoder
  uint32_t derLen = 0;
  uint8_t der[DER_SLOT_SIZE];
};

constexpr size_t kCertCacheEntries = 32;

/// The last kCertCacheEntries certificates a decoder converted; the least
/// recently used one goes first.
struct CertCache {
  std::array<CachedCert, kCertCacheEntries> entries;
  uint64_t clock = 0;
  CertCacheStats stats;

  CachedCert* find(std::string_view pem, size_t hash) {
    for (CachedCert& entry : entries)
      if (entry.lastUse != 0 && entry.hash == hash && entry.pem == pem) {
        entry.lastUse = ++clock;
        return &entry;
      }
    return nullptr;
  }

  void remember(std::string_view pem, size_t hash, const DerSlot& slot, bool fast) {
    CachedCert* victim = &entries[0];
    for (CachedCert& entry : entries)
      if (entry.lastUse < victim->lastUse) victim = &entry;
    // Empty until whole: the text's copy may run out of memory.
    if (victim->lastUse != 0) --stats.entries;
    victim->lastUse = 0;
    victim->pem.assign(pem);
    ++stats.entries;
    victim->hash = hash;
    victim->lastUse = ++clock;
    victim->fast = fast;
    victim->derLen = slot.len;
    std::memcpy(victim->der, slot.data, slot.len);
  }
};

}  // namespace

struct PemDecoder::State {
  LibCtxPtr nullContext;     // null when it could not be made: every certificate goes the plain way
  ProviderPtr nullProvider;  // after the context, so that it is unloaded first
  CertCache certs;
  FastCurves curves;
};

PemDecoder::PemDecoder() : state_(std::make_unique<State>()) {
  state_->nullContext.reset(OSSL_LIB_CTX_new());
  if (state_->nullContext) state_->nullProvider.reset(OSSL_PROVIDER_load(state_->nullContext.get(), "null"));
  // A context without a provider loaded would fall back to the default one.
  if (!state_->nullProvider) state_->nullContext.reset();
}

PemDecoder::~PemDecoder() = default;
PemDecoder::PemDecoder(PemDecoder&& other) noexcept = default;
PemDecoder& PemDecoder::operator=(PemDecoder&& other) noexcept = default;

bool PemDecoder::certificateToDer(const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                                  bool* fastPath) {
  slot->len = 0;
  if (fastPath != nullptr) *fastPath = false;
  if (len > kPemTextSize) {
    *reason = "text is over " + std::to_string(kPemTextSize) + " bytes";
    return false;
  }
  CertCache& cache = state_->certs;
  std::string_view text(reinterpret_cast<const char*>(pem), pem == nullptr ? 0 : len);
  size_t hash = std::hash<std::string_view>{}(text);
  if (const CachedCert* hit = cache.find(text, hash)) {
    ++cache.stats.hits;
    std::memcpy(slot->data, hit->der, hit->derLen);
    slot->len = hit->derLen;
    if (fastPath != nullptr) *fastPath = hit->fast;
    return true;
  }
  ++cache.stats.misses;
  const uint64_t mark = opensslAllocationFailures();
  OSSL_LIB_CTX* nullContext = state_->nullContext.get();
  bool fast = nullContext != nullptr && certWithoutKeyDecoder(nullContext, pem, len, slot);
  bool ok = fast || plainIntoSlot(PemItem::kCertificate, pem, len, slot, reason, mark);
  ERR_clear_error();
  if (ok) cache.remember(text, hash, *slot, fast);
  if (fastPath != nullptr) *fastPath = fast;
  return ok;
}

bool PemDecoder::privateKeyToDer(PemItem item, const uint8_t* pem, size_t len, DerSlot* slot, std::string* reason,
                                 bool* fastPath) {
  slot->len = 0;
  const uint64_t mark = opensslAllocationFailures();
  bool fast = item == PemItem::kRsaKey ? rsaKeyFast(pem, len, slot)
                                       : item == PemItem::kEcKey && ecKeyFast(state_->curves, pem, len, slot);
  bool ok = fast || plainIntoSlot(item, pem, len, slot, reason, mark);
  ERR_clear_error();
  if (fastPath != nullptr) *fastPath = fast;
  return ok;
}

CertCacheStats PemDecoder::certCacheStats() const { return state_->certs.stats; }

bool pemToDerPlain(PemItem item, const uint8_t* pem, size_t len, std::vector<uint8_t>* der) {
  der->clear();
  Decoded decoded;
  bool ok = decodePlain(item, pem, len, &decoded);
  int derLen = ok ? encodePlain(item, decoded, nullptr) : -1;
  ok = derLen > 0;
  if (ok) {
    der->resize(static_cast<size_t>(derLen));
    unsigned char* cursor = der->data();
    ok = encodePlain(item, decoded, &cursor) == derLen;
    if (!ok) der->clear();
  }
  ERR_clear_error();
  return ok;
}

}  // namespace qx
