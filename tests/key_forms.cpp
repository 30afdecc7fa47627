// The keys of the key check's table, built number by number and byte by
// byte from the test keys and a few generated ones.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "key_forms.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx::test {

namespace {

using Bytes = std::vector<uint8_t>;
template <auto F>
using Free = OsslFree<F>;
using Bn = std::unique_ptr<BIGNUM, Free<BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX_free>>;
using Rsa = std::unique_ptr<RSA, Free<RSA_free>>;
using EcKey = std::unique_ptr<EC_KEY, Free<EC_KEY_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("key forms: ") + what);
}

/// One DER element: tag, shortest length, contents.
Bytes tlv(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

enum class IntForm { kShortest, kPadded, kNegative };

/// A non-negative number as an INTEGER: shortest, with one zero byte too
/// many, or without the zero byte its top bit needs (so negative in DER).
Bytes integer(const BIGNUM* n, IntForm form = IntForm::kShortest) {
  Bytes mag(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, mag.data());
  if (mag.empty()) mag.push_back(0);
  if (mag[0] >= 0x80 && form != IntForm::kNegative) mag.insert(mag.begin(), 0);
  if (form == IntForm::kPadded) mag.insert(mag.begin(), 0);
  return tlv(0x02, mag);
}

Bytes smallInt(unsigned v) {
  Bn n(BN_new());
  BN_set_word(n.get(), v);
  return integer(n.get());
}

Bn dup(const BIGNUM* n) { return Bn(BN_dup(n)); }

/// The eight numbers of a two-prime key, changed one by one.
struct RsaNumbers {
  Bn n, e, d, p, q, dp, dq, qinv;
  Bytes der(IntForm nForm = IntForm::kShortest, Bytes version = smallInt(0)) const {
    return tlv(0x30, cat({version, integer(n.get(), nForm), integer(e.get()), integer(d.get()), integer(p.get()),
                          integer(q.get()), integer(dp.get()), integer(dq.get()), integer(qinv.get())}));
  }
};

RsaNumbers numbersOf(const RSA* rsa) {
  const BIGNUM *n, *e, *d, *p, *q, *dp, *dq, *qinv;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  RSA_get0_crt_params(rsa, &dp, &dq, &qinv);
  return {dup(n), dup(e), dup(d), dup(p), dup(q), dup(dp), dup(dq), dup(qinv)};
}

Rsa readRsa(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Rsa rsa(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr));
  need(rsa != nullptr, "the RSA test key");
  return rsa;
}

/// A consistent key of the primes p and q (either may be composite).
RsaNumbers rsaOfPrimes(Bn p, Bn q) {
  BnCtx ctx(BN_CTX_new());
  RsaNumbers k;
  k.p = std::move(p);
  k.q = std::move(q);
  k.n.reset(BN_new());
  k.e.reset(BN_new());
  BN_set_word(k.e.get(), 65537);
  BN_mul(k.n.get(), k.p.get(), k.q.get(), ctx.get());
  Bn p1(BN_dup(k.p.get())), q1(BN_dup(k.q.get())), g(BN_new()), l(BN_new());
  BN_sub_word(p1.get(), 1);
  BN_sub_word(q1.get(), 1);
  BN_gcd(g.get(), p1.get(), q1.get(), ctx.get());
  BN_mul(l.get(), p1.get(), q1.get(), ctx.get());
  BN_div(l.get(), nullptr, l.get(), g.get(), ctx.get());
  k.d.reset(BN_mod_inverse(nullptr, k.e.get(), l.get(), ctx.get()));
  need(k.d != nullptr, "an inverse of e");
  k.dp.reset(BN_new());
  k.dq.reset(BN_new());
  BN_mod(k.dp.get(), k.d.get(), p1.get(), ctx.get());
  BN_mod(k.dq.get(), k.d.get(), q1.get(), ctx.get());
  k.qinv.reset(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), ctx.get()));
  need(k.qinv != nullptr, "an inverse of q");
  return k;
}

/// Whether p - 1 is prime to e = 65537 (a prime), as every key built here
/// needs for its d: p mod 65537 is not 1.
bool minusOneIsPrimeToE(const BIGNUM* p) { return BN_mod_word(p, 65537) != 1; }

/// A random prime of bits bits that a key of e = 65537 can use: drawn again
/// in the one case of about 65,536 where 65537 divides p - 1.
Bn prime(int bits) {
  Bn p(BN_new());
  do {
    need(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "a prime");
  } while (!minusOneIsPrimeToE(p.get()));
  return p;
}

Bytes i2dRsa(RSA* rsa) {
  unsigned char* out = nullptr;
  const int len = i2d_RSAPrivateKey(rsa, &out);
  need(len > 0, "an RSA key's DER");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

Bytes i2dEc(EC_KEY* ec) {
  unsigned char* out = nullptr;
  const int len = i2d_ECPrivateKey(ec, &out);
  need(len > 0, "an EC key's DER");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

/// A key generated by the library with its own parameters.
Pkey generate(const char* alg, const char* param, const char* value) {
  std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>> ctx(EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr));
  EVP_PKEY* key = nullptr;
  need(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_ctrl_str(ctx.get(), param, value) > 0 &&
           EVP_PKEY_keygen(ctx.get(), &key) == 1,
       alg);
  return Pkey(key);
}

/// A three-prime key's DER, its last coefficient moved by one when broken.
Bytes threePrimes(bool broken) {
  Pkey key = generate("RSA", "rsa_keygen_primes", "3");
  unsigned char* out = nullptr;
  const int len = i2d_PrivateKey(key.get(), &out);
  need(len > 0, "a three-prime key's DER");
  const Bytes der(out, out + len);
  OPENSSL_free(out);
  const unsigned char* p = der.data();
  Rsa owned(d2i_RSAPrivateKey(nullptr, &p, len));
  RSA* rsa = owned.get();
  need(rsa != nullptr && RSA_get_multi_prime_extra_count(rsa) == 1, "a three-prime key");
  if (!broken) return der;
  const BIGNUM* primes[1];  // the third prime, its exponent and coefficient
  const BIGNUM *exps[1], *coeffs[1];
  RSA_get0_multi_prime_factors(rsa, primes);
  RSA_get0_multi_prime_crt_params(rsa, exps, coeffs);
  RsaNumbers k = numbersOf(rsa);
  Bn t(BN_dup(coeffs[0]));
  BN_add_word(t.get(), 1);
  Bytes other = tlv(0x30, tlv(0x30, cat({integer(primes[0]), integer(exps[0]), integer(t.get())})));
  return tlv(0x30, cat({smallInt(1), integer(k.n.get()), integer(k.e.get()), integer(k.d.get()), integer(k.p.get()),
                        integer(k.q.get()), integer(k.dp.get()), integer(k.dq.get()), integer(k.qinv.get()), other}));
}

/// The parts of an EC key: scalar (at the order's width), curve OID element,
/// and point (empty: left out).
Bytes ecDer(const Bytes& scalar, const Bytes& curveOid, const Bytes& point) {
  Bytes body = cat({smallInt(1), tlv(0x04, scalar), tlv(0xA0, curveOid)});
  if (!point.empty()) {
    Bytes bits{0};
    bits.insert(bits.end(), point.begin(), point.end());
    body = cat({body, tlv(0xA1, tlv(0x03, bits))});
  }
  return tlv(0x30, body);
}

Bytes bytesOf(const BIGNUM* n, size_t width) {
  Bytes out(width);
  BN_bn2binpad(n, out.data(), static_cast<int>(width));
  return out;
}

Bytes pointOf(const EC_GROUP* group, const EC_POINT* point, point_conversion_form_t form) {
  Bytes out(EC_POINT_point2oct(group, point, form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group, point, form, out.data(), out.size(), nullptr);
  return out;
}

void addRsaForms(std::vector<KeyForm>* forms) {
  Rsa test = readRsa(rsaTestKey().keyPem);
  auto add = [&](const char* name, Bytes der, bool same) { forms->push_back({name, "rsa", std::move(der), same}); };
  const Bytes valid = i2dRsa(test.get());
  add("rsa valid", valid, true);
  {
    RsaNumbers k = numbersOf(test.get());
    BN_add(k.qinv.get(), k.qinv.get(), k.p.get());
    add("rsa qInv + p", k.der(), true);
  }
  {
    RsaNumbers k = numbersOf(test.get());
    for (Bn* one : {&k.e, &k.d, &k.dp, &k.dq}) BN_one(one->get());
    add("rsa e = 1", k.der(), false);
  }
  {
    RsaNumbers k = numbersOf(test.get());
    BN_set_word(k.e.get(), 65536);
    add("rsa e even", k.der(), false);
  }
  {
    RsaNumbers k = numbersOf(test.get());
    BN_add_word(k.dp.get(), 1);
    add("rsa dP wrong", k.der(), true);
  }
  {
    RsaNumbers k = numbersOf(test.get());
    BN_add_word(k.d.get(), 2);
    add("rsa d wrong", k.der(), true);
  }
  {
    Bn p(BN_new());
    BnCtx ctx(BN_CTX_new());
    do {
      BN_mul(p.get(), prime(512).get(), prime(512).get(), ctx.get());
    } while (!minusOneIsPrimeToE(p.get()));
    add("rsa composite p", rsaOfPrimes(std::move(p), prime(1024)).der(), false);
  }
  add("rsa three primes", threePrimes(false), false);
  add("rsa three primes, wrong coefficient", threePrimes(true), false);
  // The third prime's part under another version than the multi-prime one:
  // the library reads it and then leaves it out of the key's numbers.
  for (const auto& [name, version] : {std::pair{"rsa three primes under version 0", 0x00},
                                      std::pair{"rsa three primes under version 17", 0x11}}) {
    Bytes der = threePrimes(false);
    const size_t header = 2 + (der[1] & 0x7F);  // the outer SEQUENCE's tag and length
    need(der[header] == 0x02 && der[header + 1] == 0x01 && der[header + 2] == 0x01, "a multi-prime version");
    der[header + 2] = static_cast<uint8_t>(version);
    add(name, std::move(der), false);
  }
  {
    Bytes indefinite{0x30, 0x80};
    const size_t header = valid[1] & 0x7F;  // the test key's length takes 0x82 and two bytes
    indefinite.insert(indefinite.end(), valid.begin() + 2 + static_cast<long>(header), valid.end());
    indefinite.insert(indefinite.end(), {0, 0});
    add("rsa indefinite length", indefinite, true);
  }
  {
    Bytes trailing = valid;
    trailing.insert(trailing.end(), {0, 0});
    add("rsa trailing bytes", trailing, true);
  }
  add("rsa non-minimal n", numbersOf(test.get()).der(IntForm::kPadded), true);
  add("rsa non-minimal version", numbersOf(test.get()).der(IntForm::kShortest, {0x02, 0x02, 0x00, 0x00}), true);
  add("rsa negative n", numbersOf(test.get()).der(IntForm::kNegative), true);
}

void addEcForms(std::vector<KeyForm>* forms) {
  const std::string& pem = ecTestKey().keyPem;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EcKey test(PEM_read_bio_ECPrivateKey(bio.get(), nullptr, nullptr, nullptr));
  need(test != nullptr, "the EC test key");
  const EC_GROUP* group = EC_KEY_get0_group(test.get());
  const BIGNUM* order = EC_GROUP_get0_order(group);
  const size_t width = static_cast<size_t>(BN_num_bytes(order));
  const Bytes oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};  // prime256v1
  const Bytes scalar = bytesOf(EC_KEY_get0_private_key(test.get()), width);
  const Bytes point = pointOf(group, EC_KEY_get0_public_key(test.get()), POINT_CONVERSION_UNCOMPRESSED);
  auto add = [&](const char* name, Bytes der, bool same) { forms->push_back({name, "ec", std::move(der), same}); };

  const Bytes valid = i2dEc(test.get());
  add("ec valid", valid, true);
  Bn zero(BN_new());
  BN_zero(zero.get());
  add("ec scalar 0", ecDer(bytesOf(zero.get(), width), oid, point), true);
  add("ec scalar = order", ecDer(bytesOf(order, width), oid, point), true);
  {
    Bn other(BN_dup(EC_KEY_get0_private_key(test.get())));
    BN_add_word(other.get(), 1);
    add("ec pair mismatch", ecDer(bytesOf(other.get(), width), oid, point), true);
  }
  {
    Bytes off = point;
    off.back() ^= 1;
    add("ec point off the curve", ecDer(scalar, oid, off), false);
  }
  add("ec point at infinity", ecDer(scalar, oid, {0x00}), false);
  add("ec compressed point", ecDer(scalar, oid, pointOf(group, EC_KEY_get0_public_key(test.get()),
                                                        POINT_CONVERSION_COMPRESSED)),
      true);
  add("ec no public key", ecDer(scalar, oid, {}), true);
  {
    EcKey explicitKey(EC_KEY_dup(test.get()));
    EC_KEY_set_asn1_flag(explicitKey.get(), OPENSSL_EC_EXPLICIT_CURVE);
    add("ec explicit parameters", i2dEc(explicitKey.get()), true);
  }
  {
    Bytes trailing = valid;
    trailing.insert(trailing.end(), {0, 0});
    add("ec trailing bytes", trailing, true);
  }
  for (const auto& [name, nid] : {std::pair{"ec SM2", NID_sm2}, std::pair{"ec cofactor 4", NID_secp112r2}}) {
    EcKey key(EC_KEY_new_by_curve_name(nid));
    need(key && EC_KEY_generate_key(key.get()) == 1, name);
    add(name, i2dEc(key.get()), false);
  }
}

using X509Cert = std::unique_ptr<X509, Free<X509_free>>;

std::string pemOf(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  need(PEM_write_bio_X509(bio.get(), cert) == 1, "a certificate's PEM");
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(len));
}

X509Cert certificate(const char* subject, const char* issuer, EVP_PKEY* publicKey, EVP_PKEY* signer, long fromDays,
                     long toDays, long serial) {
  X509Cert cert(X509_new());
  need(cert != nullptr, "a certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
  for (const auto& [name, text] : {std::pair{X509_get_subject_name(cert.get()), subject},
                                   std::pair{X509_get_issuer_name(cert.get()), issuer}})
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
  need(X509_set_pubkey(cert.get(), publicKey) == 1 && X509_sign(cert.get(), signer, EVP_sha256()) > 0,
       "a signed certificate");
  return cert;
}

struct Root {
  Pkey key;
  X509Cert cert;
};

const Root& rootNamed(const std::string& name) {
  static std::map<std::string, Root> roots;
  auto found = roots.find(name);
  if (found != roots.end()) return found->second;
  Root root{generate("EC", "ec_paramgen_curve", "P-256"), nullptr};
  root.cert = certificate(name.c_str(), name.c_str(), root.key.get(), root.key.get(), -30, 36500, 1);
  return roots.emplace(name, std::move(root)).first->second;
}

/// The public half of the form's key as the legacy readers find it.
Pkey publicHalf(const KeyForm& form) {
  const unsigned char* p = form.der.data();
  const long len = static_cast<long>(form.der.size());
  Pkey pub(EVP_PKEY_new());
  if (form.alg == "rsa") {
    Rsa rsa(d2i_RSAPrivateKey(nullptr, &p, len));
    need(rsa != nullptr, "the form's RSA key");
    const BIGNUM *n, *e;
    RSA_get0_key(rsa.get(), &n, &e, nullptr);
    RSA* half = RSA_new();
    RSA_set0_key(half, BN_dup(n), BN_dup(e), nullptr);
    need(EVP_PKEY_assign_RSA(pub.get(), half) == 1, "an RSA public key");
  } else {
    EcKey ec(d2i_ECPrivateKey(nullptr, &p, len));
    need(ec != nullptr, "the form's EC key");
    EC_KEY* half = EC_KEY_new();
    EC_KEY_set_group(half, EC_KEY_get0_group(ec.get()));
    EC_KEY_set_public_key(half, EC_KEY_get0_public_key(ec.get()));
    need(EVP_PKEY_assign_EC_KEY(pub.get(), half) == 1, "an EC public key");
  }
  return pub;
}

}  // namespace

std::vector<std::string> chainFor(const KeyForm& form, const ChainOptions& options) {
  const Root& root = rootNamed(options.rootName);
  Pkey pub = publicHalf(form);
  static long serial = 100;
  X509Cert device = certificate(("qx test device " + form.name).c_str(), options.rootName.c_str(), pub.get(),
                                root.key.get(), options.deviceNotBeforeDays, options.deviceNotAfterDays, ++serial);
  if (options.flipDeviceSignatureBit) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, device.get());
    ASN1_BIT_STRING* bits = const_cast<ASN1_BIT_STRING*>(signature);
    bits->data[bits->length / 2] ^= 0x10;
  }
  return {pemOf(device.get()), pemOf(root.cert.get())};
}

std::string rootPem(const std::string& name) { return pemOf(rootNamed(name).cert.get()); }

const std::vector<KeyForm>& keyForms() {
  static const std::vector<KeyForm> forms = [] {
    std::vector<KeyForm> all;
    addRsaForms(&all);
    addEcForms(&all);
    return all;
  }();
  return forms;
}

const KeyForm& keyForm(const std::string& name) {
  for (const KeyForm& form : keyForms())
    if (form.name == name) return form;
  throw std::out_of_range("no key form " + name);
}

std::string traditionalPem(const KeyForm& form) {
  Bio bio(BIO_new(BIO_s_mem()));
  const char* name = form.alg == "rsa" ? "RSA PRIVATE KEY" : "EC PRIVATE KEY";
  need(PEM_write_bio(bio.get(), name, "", form.der.data(), static_cast<long>(form.der.size())) > 0, "PEM");
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(len));
}

}  // namespace qx::test
