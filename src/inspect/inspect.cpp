#include "inspect/inspect.h"

#include <unistd.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "carecord/ca_record.h"
#include "keyfile/bytes.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "support/hex_text.h"
#include "support/ossl_ptr.h"
#include "support/regular_file.h"

namespace qx {

namespace {

using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, OsslFree<OSSL_DECODER_CTX_free>>;

/// Closes a file descriptor when it goes.
struct FdCloser {
  int fd;
  ~FdCloser() { close(fd); }
};


/// The failures found so far, in two groups: the checks of fields, layout and
/// contents, and the two digests (SHA-256, CRC) that any changed byte also
/// breaks. The digests go last so that the first failure names the field.
struct Findings {
  std::vector<InspectFailure> specific;
  std::vector<InspectFailure> digests;
  void fail(std::string check, std::string message) {
    specific.push_back({std::move(check), std::move(message)});
  }
};

/// Where one DER item lies in the record.
struct Span {
  size_t offset = 0;
  uint32_t len = 0;
};

/// The items of one key section as the walk found them. chainOk is false when
/// the chain could not be walked to its end, so certs may be incomplete.
struct SectionLayout {
  Span key;
  std::vector<Span> certs;
  bool chainOk = false;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// ---- header ----

bool timeFieldsInRange(const KdbHeader& h) {
  unsigned year = loadLe16(h.year);
  // A leap second may read 60.
  if ((h.second & 0x7f) > 60 || h.minute > 59 || h.hour > 23) return false;
  if (year < 1970 || year > 9999) return false;
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(year)), std::chrono::month(h.month),
                                     std::chrono::day(h.day))
      .ok();
}

void checkTime(const KdbHeader& h, KeyFileReport& report, Findings& f) {
  report.timeStamp = format("%04u-%02u-%02u %02u:%02u:%02u", loadLe16(h.year), h.month, h.day, h.hour, h.minute,
                            h.second & 0x7fu);
  if ((h.second & 0x80) == 0)
    f.fail("header.time", format("seconds byte 0x%02x lacks bit 7", h.second));
  else if (!timeFieldsInRange(h))
    f.fail("header.time", "time stamp " + *report.timeStamp + " is out of range");
}

void checkHeader(const uint8_t* file, KeyFileReport& report, Findings& f) {
  KdbHeader h;
  std::memcpy(&h, file, sizeof h);
  if (std::memcmp(h.magic, "KBOX", sizeof h.magic) != 0) f.fail("header.magic", "magic is not \"KBOX\"");
  if (loadLe16(h.headerSize) != kKdbHeaderSize)
    f.fail("header.header_size", format("header size is %u; expected %u", loadLe16(h.headerSize), kKdbHeaderSize));
  checkTime(h, report, f);
  uint32_t itemSize = loadLe16(h.keyItemSize) | (static_cast<uint32_t>(h.keyItemSizeHigh) << 16);
  if (itemSize != CA_RECORD_SIZE)
    f.fail("header.item_size", format("item size is %u; expected %u", itemSize, CA_RECORD_SIZE));
  uint32_t count = loadLe32(h.flashKeyNum), copy = loadLe32(h.flashKeyNumCopy);
  if (count != copy) f.fail("header.key_count", format("key counts differ: %u and %u", count, copy));
  for (uint32_t i = 0; i < kKdbSlotBitmapSize; ++i) {
    if (h.slotBitmap[i] != 0) {
      f.fail("header.bitmap", format("slot bitmap byte %u is 0x%02x; every byte must be zero", i, h.slotBitmap[i]));
      break;
    }
  }
}

void checkHeaderCrc(const uint8_t* file, Findings& f) {
  uint32_t stored = loadLe32(file + kKdbCrcCovered);
  uint32_t computed = CRC32(file, kKdbCrcCovered, nullptr);
  if (stored != computed)
    f.digests.push_back({"header.crc", format("CRC is %08x; the header's bytes give %08x", stored, computed)});
}

void checkRecordSha(const InspectContext& ctx, const uint8_t* file, Findings& f) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const uint8_t* stored = file + offsetof(KdbHeader, recordSha256);
  if (EVP_Digest(file + kKdbHeaderSize, CA_RECORD_SIZE, digest, &len, ctx.sha256(), nullptr) != 1 ||
      len != sizeof(KdbHeader::recordSha256)) {
    f.digests.push_back({"header.sha256", "SHA-256 of the record could not be computed"});
  } else if (std::memcmp(digest, stored, len) != 0) {
    f.digests.push_back({"header.sha256", "SHA-256 field does not match the record"});
  }
}

// ---- record layout ----

/// Follows one chain of (cert_len, DER) pairs, all of chain (chainSize bytes
/// of the record rec). Records each certificate found; false on the first
/// break.
bool walkChain(const uint8_t* rec, ByteReader chain, uint32_t chainSize, const std::string& alg, SectionLayout* out,
               Findings& f) {
  while (!chain.empty()) {
    size_t index = out->certs.size();
    if (index == kCaCertSlots) {
      f.fail(alg + ".chain", format("chain holds more than %u certificates", kCaCertSlots));
      return false;
    }
    uint32_t certLen = 0;
    if (!chain.readU32Le(&certLen)) {
      f.fail(alg + ".chain",
             format("%zu bytes left after certificate %zu; too few for a length", chain.size(), index));
      return false;
    }
    if (certLen > DER_SLOT_SIZE) {
      f.fail(alg + ".cert_len", format("certificate %zu length %u is over %u", index, certLen, DER_SLOT_SIZE));
      return false;
    }
    ByteReader cert;
    if (!chain.readBytes(certLen, &cert)) {
      f.fail(alg + ".chain",
             format("certificate %zu (%u bytes) runs past chain_size %u", index, certLen, chainSize));
      return false;
    }
    out->certs.push_back({static_cast<size_t>(cert.data() - rec), certLen});
  }
  return true;
}

/// Walks one section from the front of rest, the record rec from there on.
/// Returns false when the record cannot be followed past it; rest is then
/// meaningless.
bool walkSection(const uint8_t* rec, ByteReader& rest, const std::string& alg, uint32_t expectedTag,
                 SectionLayout* out, SectionDetails* details, Findings& f) {
  uint32_t tag = 0, keyLen = 0, chainSize = 0;
  if (!rest.readU32Le(&tag)) {
    f.fail(alg + ".tag", "record ends before the " + alg + " section");
    return false;
  }
  if (tag != expectedTag) {
    f.fail(alg + ".tag", format("section tag is %u; expected %u", tag, expectedTag));
    return false;
  }
  if (!rest.readU32Le(&keyLen)) {
    f.fail(alg + ".key_len", "record ends before the key length");
    return false;
  }
  ByteReader key, chain;
  if (keyLen > DER_SLOT_SIZE || !rest.readBytes(keyLen, &key)) {
    f.fail(alg + ".key_len", keyLen > DER_SLOT_SIZE ? format("key length %u is over %u", keyLen, DER_SLOT_SIZE)
                                                    : format("key length %u runs past the record", keyLen));
    return false;
  }
  out->key = {static_cast<size_t>(key.data() - rec), keyLen};
  if (!rest.readU32Le(&chainSize) || !rest.readBytes(chainSize, &chain)) {
    f.fail(alg + ".chain", format("chain_size %u runs past the record", chainSize));
    return false;
  }
  details->walked = true;
  details->keyLen = keyLen;
  details->chainSize = chainSize;
  details->empty = keyLen == 0 && chainSize == 0;
  out->chainOk = walkChain(rec, chain, chainSize, alg, out, f);
  return true;
}

void checkTail(const uint8_t* rec, size_t from, Findings& f) {
  for (size_t i = from; i < CA_RECORD_SIZE; ++i) {
    if (rec[i] != 0) {
      f.fail("record.tail", format("record byte %zu after the serialised data is 0x%02x; the tail must be zero", i,
                                   rec[i]));
      return;
    }
  }
}

/// Checks the record's head and walks its sections, filling layouts for the
/// content checks.
void checkRecord(const uint8_t* rec, const std::string& path, KeyFileReport& report, SectionLayout* rsa,
                 SectionLayout* ec, Findings& f) {
  // The head, field by field in the record's order.
  ByteReader rest(rec, CA_RECORD_SIZE), magic, reserved;
  uint32_t dataSize = 0, realSize = 0, idLen = 0;
  rest.readBytes(kCaRecMagicSize, &magic);
  rest.readU32Le(&dataSize);
  rest.readU32Le(&realSize);
  rest.readBytes(kCaRecReservedSize, &reserved);
  rest.readU32Le(&idLen);
  static constexpr uint8_t kMagic[kCaRecMagicSize] = {'C', 'A', 0};
  if (!magic.sameAs(kMagic, sizeof kMagic)) f.fail("record.magic", "magic is not \"CA\\0\"");
  if (dataSize != CA_RECORD_SIZE)
    f.fail("record.data_size", format("data_size is %u; expected %u", dataSize, CA_RECORD_SIZE));
  bool realSizeInRange = realSize >= kCaRecMinSize && realSize <= CA_RECORD_SIZE;
  if (!realSizeInRange)
    f.fail("record.real_size", format("real_size is %u; it must lie between %u and %u", realSize, kCaRecMinSize,
                                      CA_RECORD_SIZE));
  for (size_t i = 0; i < reserved.size(); ++i) {
    if (reserved.data()[i] != 0) {
      f.fail("record.reserved", format("reserved byte %zu is 0x%02x; expected zero", kCaRecReserved + i,
                                       reserved.data()[i]));
      break;
    }
  }

  ByteReader idBytes;
  if (idLen > kCaDeviceIdMax || !rest.readBytes(idLen, &idBytes)) {
    // Everything behind the identifier is placed by its length: stop here.
    f.fail("record.device_id", format("identifier length %u is over %u", idLen, kCaDeviceIdMax));
    return;
  }
  std::string id(reinterpret_cast<const char*>(idBytes.data()), idLen);
  report.deviceId = id;
  const std::string expected(deviceIdOfKeyFilePath(path));
  if (id != expected)
    f.fail("record.device_id",
           "identifier \"" + escapeText(id) + "\" differs from the file name's \"" + escapeText(expected) + "\"");

  bool walked = walkSection(rec, rest, "rsa", CA_TAG_RSA, rsa, &report.rsa, f) &&
                walkSection(rec, rest, "ec", CA_TAG_EC, ec, &report.ec, f);
  const size_t pos = static_cast<size_t>(rest.data() - rec);
  if (walked && realSizeInRange && pos != realSize)
    f.fail("record.real_size", format("the sections end at byte %zu but real_size is %u", pos, realSize));
  // The tail lies past both the data walked and the length declared, so that
  // one wrong length is not reported a second time as a dirty tail.
  if (walked)
    checkTail(rec, realSizeInRange ? std::max<size_t>(pos, realSize) : pos, f);
  else if (realSizeInRange)
    checkTail(rec, realSize, f);
}

// ---- contents ----

/// True when der is exactly one DER SEQUENCE whose first element is an
/// INTEGER (the version) and whose second has the tag secondTag. This tells
/// PKCS#1 RSAPrivateKey (INTEGER) and SEC 1 ECPrivateKey (OCTET STRING) from
/// a PKCS#8 PrivateKeyInfo (SEQUENCE), which the library would also accept.
bool hasKeyShape(const uint8_t* der, size_t len, int secondTag) {
  const unsigned char* p = der;
  long inner = 0;
  int tag = 0, cls = 0;
  int r = ASN1_get_object(&p, &inner, &tag, &cls, static_cast<long>(len));
  if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return false;
  const unsigned char* end = der + len;
  if (inner != end - p) return false;
  long elementLen = 0;
  r = ASN1_get_object(&p, &elementLen, &tag, &cls, end - p);
  if (r != 0 || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL) return false;
  p += elementLen;
  if (p >= end) return false;
  r = ASN1_get_object(&p, &elementLen, &tag, &cls, end - p);
  return (r & 0x80) == 0 && tag == secondTag && cls == V_ASN1_UNIVERSAL;
}

/// Decodes a type-specific DER private key of the given type, requiring it to
/// use every byte.
PkeyPtr decodeKey(const InspectContext& inspect, const uint8_t* der, size_t len, const char* type) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", type, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                               inspect.libctx(), nullptr));
  if (!ctx) return nullptr;
  const unsigned char* p = der;
  size_t left = len;
  int decoded = OSSL_DECODER_from_data(ctx.get(), &p, &left);
  PkeyPtr key(raw);
  if (decoded != 1 || left != 0 || !key || !EVP_PKEY_is_a(key.get(), type)) return nullptr;
  return key;
}

using BnPtr = std::unique_ptr<BIGNUM, OsslFree<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OsslFree<BN_CTX_free>>;

BnPtr rsaParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  return EVP_PKEY_get_bn_param(key, name, &n) == 1 ? BnPtr(n) : nullptr;
}

/// Whether value mod m equals expected.
bool modEquals(const BIGNUM* value, const BIGNUM* m, const BIGNUM* expected, BN_CTX* ctx) {
  BnPtr r(BN_new());
  return r && BN_nnmod(r.get(), value, m, ctx) == 1 && BN_cmp(r.get(), expected) == 0;
}

/// The arithmetic that ties the parts of an RSA private key together:
/// n = p q, d e = 1 mod p-1 and q-1, dP and dQ are d mod p-1 and q-1, and
/// qInv q = 1 mod p. A changed byte in any part breaks one of them. The
/// library's full check also tests p and q for primality, which costs tens
/// of milliseconds a key: too slow for a production line of key files.
bool rsaKeyIsConsistent(const EVP_PKEY* key) {
  BnPtr n = rsaParam(key, OSSL_PKEY_PARAM_RSA_N), e = rsaParam(key, OSSL_PKEY_PARAM_RSA_E),
        d = rsaParam(key, OSSL_PKEY_PARAM_RSA_D), p = rsaParam(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = rsaParam(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = rsaParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = rsaParam(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qinv = rsaParam(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr pq(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())), de(BN_new()), qq(BN_new());
  if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || !ctx || !pq || !p1 || !q1 || !de || !qq) return false;
  if (BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0) return false;
  if (BN_mul(pq.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(pq.get(), n.get()) != 0) return false;
  if (BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1) return false;
  if (BN_mul(de.get(), d.get(), e.get(), ctx.get()) != 1 || BN_mul(qq.get(), qinv.get(), q.get(), ctx.get()) != 1)
    return false;
  return modEquals(de.get(), p1.get(), BN_value_one(), ctx.get()) &&
         modEquals(de.get(), q1.get(), BN_value_one(), ctx.get()) &&
         modEquals(d.get(), p1.get(), dp.get(), ctx.get()) && modEquals(d.get(), q1.get(), dq.get(), ctx.get()) &&
         modEquals(qq.get(), p.get(), BN_value_one(), ctx.get());
}

/// Whether the parts of a key pair agree, so that a changed byte anywhere in
/// the key is caught: for RSA the arithmetic above, for EC the library's
/// check that the public point is the private scalar's (cheap for EC).
bool keyIsConsistent(const InspectContext& inspect, EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return rsaKeyIsConsistent(key);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(inspect.libctx(), key, nullptr));
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  char buf[32];
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1 || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return {};
  return buf;
}

/// Decodes a certificate that uses all of der. It carries ctx's library
/// context, which the checks of its signature and issuer then use.
X509Ptr decodeCert(const InspectContext& ctx, const uint8_t* der, size_t len) {
  X509* raw = X509_new_ex(ctx.libctx(), nullptr);
  if (raw == nullptr) return nullptr;
  const unsigned char* p = der;
  // Decoding into the object keeps its library context.
  const bool decoded = d2i_X509(&raw, &p, static_cast<long>(len)) != nullptr;
  X509Ptr cert(raw);  // on failure the library has freed it and set raw to null
  if (!decoded || p != der + len) return nullptr;
  return cert;
}

void checkKey(const InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
              const char* type, const char* form, int secondTag, SectionDetails* details, PkeyPtr* key, Findings& f) {
  const uint8_t* der = rec + layout.key.offset;
  if (layout.key.len == 0) {
    f.fail(alg + ".key", format("key is empty but chain_size is %u", details->chainSize));
    return;
  }
  if (hasKeyShape(der, layout.key.len, secondTag)) *key = decodeKey(ctx, der, layout.key.len, type);
  if (!*key) {
    f.fail(alg + ".key", std::string("key does not decode as ") + form);
    return;
  }
  details->algorithm = type;
  details->bits = EVP_PKEY_get_bits(key->get());
  char group[80];
  size_t groupLen = 0;
  if (EVP_PKEY_get_group_name(key->get(), group, sizeof group, &groupLen) == 1) details->curve.assign(group, groupLen);
  if (!keyIsConsistent(ctx, key->get())) {
    f.fail(alg + ".key", "key decodes but fails its consistency check");
    key->reset();
  }
}

void checkLink(X509* subject, X509* issuer, size_t index, const std::string& alg, Findings& f) {
  int issued = X509_check_issued(issuer, subject);
  if (issued != X509_V_OK) {
    f.fail(alg + ".issuer", format("certificate %zu is not issued by certificate %zu: %s", index, index + 1,
                                   X509_verify_cert_error_string(issued)));
    return;
  }
  EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
  if (issuerKey == nullptr || X509_verify(subject, issuerKey) != 1)
    f.fail(alg + ".issuer",
           format("certificate %zu's signature does not verify with certificate %zu's key", index, index + 1));
}

void checkSection(const InspectContext& ctx, const uint8_t* rec, const SectionLayout& layout, const std::string& alg,
                  const char* type, const char* form, int secondTag, SectionDetails* details, Findings& f) {
  if (!details->walked || details->empty) return;
  PkeyPtr key;
  checkKey(ctx, rec, layout, alg, type, form, secondTag, details, &key, f);

  // A chain that could not be walked to its end holds no trustworthy
  // certificates: its failure says it all.
  if (!layout.chainOk) return;
  std::vector<X509Ptr> certs;
  for (size_t i = 0; i < layout.certs.size(); ++i) {
    const Span& span = layout.certs[i];
    X509Ptr cert = decodeCert(ctx, rec + span.offset, span.len);
    CertDetails d;
    if (cert) {
      d.decoded = true;
      d.subject = nameText(X509_get_subject_name(cert.get()));
      d.issuer = nameText(X509_get_issuer_name(cert.get()));
      d.notAfter = timeText(X509_get0_notAfter(cert.get()));
    } else {
      f.fail(alg + ".cert", format("certificate %zu does not decode as X.509", i));
    }
    details->certs.push_back(std::move(d));
    certs.push_back(std::move(cert));
  }

  if (key) {
    if (certs.empty()) {
      f.fail(alg + ".key_match", "no certificate to match the key against");
    } else if (certs[0]) {
      EVP_PKEY* pub = X509_get0_pubkey(certs[0].get());
      if (pub == nullptr || EVP_PKEY_eq(key.get(), pub) != 1)
        f.fail(alg + ".key_match", "key does not match the public key of certificate 0");
    }
  }
  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (certs[i] && certs[i + 1]) checkLink(certs[i].get(), certs[i + 1].get(), i, alg, f);
  }
}

}  // namespace

std::string escapeText(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      out += "\\x";
      appendHexByte(&out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool InspectContext::open(std::string* error) {
  libctx_.reset(OSSL_LIB_CTX_new());
  if (libctx_) sha256_.reset(EVP_MD_fetch(libctx_.get(), "SHA256", nullptr));
  ERR_clear_error();
  if (!sha256_) {
    *error = "cannot set up the OpenSSL library context";
    return false;
  }
  return true;
}

bool readKeyFile(const std::string& path, std::vector<uint8_t>* data, std::string* error) {
  const int fd = openRegularFile(path.c_str(), error);
  if (fd < 0) return false;
  FdCloser closer{fd};
  data->assign(kKeyFileSize + 1, 0);
  size_t got = 0;
  while (got < data->size()) {
    ssize_t n = read(fd, data->data() + got, data->size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  data->resize(got);
  return true;
}

KeyFileReport inspectKeyFile(const InspectContext& ctx, const std::string& path, const uint8_t* data, size_t size) {
  KeyFileReport report;
  report.path = path;
  Findings f;
  if (size != kKeyFileSize) {
    f.fail("file.size", size > kKeyFileSize ? format("file is larger than %u bytes", kKeyFileSize)
                                            : format("file is %zu bytes; expected %u", size, kKeyFileSize));
  }
  constexpr size_t kShaEnd = offsetof(KdbHeader, recordSha256) + sizeof(KdbHeader::recordSha256);
  if (size >= kShaEnd) {
    report.recordSha256 = hexText(data + offsetof(KdbHeader, recordSha256), kSha256Size);
  }
  if (size >= kKdbHeaderSize) checkHeader(data, report, f);
  if (size >= kKeyFileSize) {
    const uint8_t* rec = data + kKdbHeaderSize;
    SectionLayout rsa, ec;
    checkRecord(rec, path, report, &rsa, &ec, f);
    checkSection(ctx, rec, rsa, "rsa", "RSA", "a PKCS#1 RSAPrivateKey", V_ASN1_INTEGER, &report.rsa, f);
    checkSection(ctx, rec, ec, "ec", "EC", "a SEC 1 ECPrivateKey", V_ASN1_OCTET_STRING, &report.ec, f);
    checkRecordSha(ctx, data, f);
  }
  // After the SHA-256: a changed SHA-256 field breaks the CRC too.
  if (size >= kKdbHeaderSize) checkHeaderCrc(data, f);
  report.failures = std::move(f.specific);
  report.failures.insert(report.failures.end(), f.digests.begin(), f.digests.end());
  report.ok = report.failures.empty();
  ERR_clear_error();  // the decoders leave their complaints queued
  return report;
}

}  // namespace qx
