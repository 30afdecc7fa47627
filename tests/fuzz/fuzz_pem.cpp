// Feeds arbitrary PEM text, or arbitrary DER wrapped in a PEM block, to a
// PemDecoder that lives as long as the run (as a worker's does), and checks
// it against the library's plain PEM readers and DER encoders in the default
// library context: the fast key path must only ever take a key that the plain
// calls turn into exactly the same bytes, and a certificate must convert to
// the plain bytes and decision, from the cache as without it. Certificates are
// also decoded directly in a library context that holds only the null
// provider: where that context and the default one disagree, the decoder must
// have gone the plain way.
//
// The first input byte chooses: bits 0-1 the item (0 RSA key, 1 EC key,
// else certificate); bit 2 wraps the rest, as DER, in a block of the item's
// name; bit 3 puts an "EC PARAMETERS" block naming P-256 before that block.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "carecord/convert.h"
#include "keybox/record.h"
#include "support/ossl_ptr.h"

namespace qx {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_pem: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The DER of the named curve P-256 as an "EC PARAMETERS" block holds it.
constexpr uint8_t kP256Parameters[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

std::string pemBlock(const char* name, const uint8_t* der, size_t len) {
  // PEM_write_bio writes no block without data.
  if (len == 0) return std::string("-----BEGIN ") + name + "-----\n-----END " + name + "-----\n";
  qx::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), name, "", der, static_cast<long>(len)) <= 0) fail("PEM_write_bio failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

/// The PEM text the input stands for.
std::string pemText(uint8_t mode, PemItem item, const uint8_t* data, size_t size) {
  if ((mode & 4) == 0) return std::string(reinterpret_cast<const char*>(data), size);
  std::string text;
  if ((mode & 8) != 0) text = pemBlock(PEM_STRING_ECPARAMETERS, kP256Parameters, sizeof kP256Parameters);
  const char* name = item == PemItem::kRsaKey  ? PEM_STRING_RSA
                     : item == PemItem::kEcKey ? PEM_STRING_ECPRIVATEKEY
                                               : PEM_STRING_X509;
  return text + pemBlock(name, data, size);
}

bool sameAs(const DerSlot& slot, const std::vector<uint8_t>& der) {
  return slot.len == der.size() && std::memcmp(slot.data, der.data(), der.size()) == 0;
}

PemDecoder& decoder() {
  static PemDecoder* const theDecoder = new PemDecoder;  // never freed: lives for the whole run
  return *theDecoder;
}

void checkKey(PemItem item, const std::string& text) {
  const auto* pem = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> plain;
  const bool plainOk = pemToDerPlain(item, pem, text.size(), &plain);
  auto slot = std::make_unique<DerSlot>();
  std::string reason;
  bool fast = false;
  const bool ok = decoder().privateKeyToDer(item, pem, text.size(), slot.get(), &reason, &fast);
  if (fast && !plainOk) fail("the fast path took a key that the plain readers refuse");
  if (fast && !sameAs(*slot, plain)) fail("the fast path gave other bytes than the plain encoders");
  if (ok != (plainOk && plain.size() <= DER_SLOT_SIZE)) fail("accepted other than the plain readers");
  if (ok && !sameAs(*slot, plain)) fail("the conversion gave other bytes than the plain encoders");
  if (!ok && reason.empty()) fail("a refusal without a reason");
}

// The certificate read as PEM_read_bio_X509 reads it, but decoded into an
// X509 of a library context with only the null provider, then encoded.
bool nullContextDer(const std::string& text, std::vector<uint8_t>* der) {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made == nullptr || OSSL_PROVIDER_load(made, "null") == nullptr) fail("no null-provider context");
    return made;  // never freed: lives for the whole run
  }();
  der->clear();
  qx::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  unsigned char* data = nullptr;
  long len = 0;
  auto refuse = [](char*, int, int, void*) { return -1; };
  if (!bio || !PEM_bytes_read_bio(&data, &len, nullptr, PEM_STRING_X509, bio.get(), refuse, nullptr)) {
    ERR_clear_error();
    return false;
  }
  X509* raw = X509_new_ex(context, nullptr);
  const unsigned char* cursor = data;
  const bool decoded = raw != nullptr && d2i_X509(&raw, &cursor, len) != nullptr;
  OPENSSL_free(data);
  qx::X509Ptr cert(raw);
  const int derLen = decoded ? i2d_X509(cert.get(), nullptr) : 0;
  if (derLen > 0) {
    der->resize(static_cast<size_t>(derLen));
    unsigned char* out = der->data();
    if (i2d_X509(cert.get(), &out) != derLen) fail("i2d_X509 gave two lengths");
  }
  ERR_clear_error();
  return derLen > 0;
}

void checkCertificate(const std::string& text) {
  const auto* pem = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> plain, null;
  const bool plainOk = pemToDerPlain(PemItem::kCertificate, pem, text.size(), &plain);
  const bool contextsAgree = nullContextDer(text, &null) == plainOk && null == plain;
  for (int round = 0; round < 2; ++round) {  // a miss (unless an earlier input had this text), then a hit
    auto slot = std::make_unique<DerSlot>();
    std::string reason;
    bool fast = false;
    const bool ok = decoder().certificateToDer(pem, text.size(), slot.get(), &reason, &fast);
    if (ok != (plainOk && plain.size() <= DER_SLOT_SIZE)) fail("certificate accepted other than the plain reader");
    if (ok && !sameAs(*slot, plain)) fail("certificate gave other bytes than the plain encoder");
    if (!ok && reason.empty()) fail("a certificate refused without a reason");
    if (fast && !contextsAgree) fail("the fast path took a certificate on which the library contexts differ");
  }
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const PemItem item = (mode & 3) == 0 ? PemItem::kRsaKey : (mode & 3) == 1 ? PemItem::kEcKey : PemItem::kCertificate;
  const std::string text = pemText(mode, item, data + 1, size - 1);
  if (text.size() > kPemTextSize) return 0;  // no record field holds more
  if (item == PemItem::kCertificate) {
    checkCertificate(text);
  } else {
    checkKey(item, text);
  }
  return 0;
}
