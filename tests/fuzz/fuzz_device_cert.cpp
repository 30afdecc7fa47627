// Feeds arbitrary certificate DER to qxinspect's fast path for device
// certificates (decoded in a context without the key decoders, verified on
// their TBS bytes) and holds it to the library alone: d2i_X509 and
// X509_verify in the default context. Where the fast path decodes a
// certificate, the library must too, to the same DER; and the signature's
// verdict with each test issuer's key (the RSA and EC intermediates) must be
// the library's.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "inspect/cert_cache.h"
#include "inspect/device_cert.h"
#include "support/ossl_ptr.h"

namespace {

[[noreturn]] void fail(const std::string& what) { qx::fuzzFail("fuzz_device_cert", what); }

std::vector<uint8_t> derOf(X509* cert) {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert, &out);
  std::vector<uint8_t> der;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  return der;
}

/// The public keys of the test intermediates, read once.
const std::vector<qx::X509Ptr>& issuers() {
  static const std::vector<qx::X509Ptr> certs = [] {
    std::vector<qx::X509Ptr> made;
    for (const char* name : {QX_FIXTURE_DIR "/rsa-inter.crt", QX_FIXTURE_DIR "/ec-inter.crt"}) {
      qx::BioPtr bio(BIO_new_file(name, "r"));
      qx::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
      if (!cert) fail(std::string("cannot read ") + name);
      made.push_back(std::move(cert));
    }
    return made;
  }();
  return certs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qx::DeviceCertContext keyless;
  static const bool opened = keyless.open();
  if (!opened) fail("cannot open the device certificates' context");
  qx::InspectContext& inspect = qx::fuzzInspectContext("fuzz_device_cert");
  qx::CertParts parts;
  qx::X509Ptr fast = qx::findCertParts(data, size, &parts) ? qx::decodeCert(keyless.libctx(), data, size) : nullptr;
  qx::X509Ptr plain = qx::decodeCert(nullptr, data, size);
  ERR_clear_error();
  if (!fast) return 0;
  if (!plain) fail("the fast path decodes a certificate the library does not");
  if (derOf(fast.get()) != derOf(plain.get())) fail("the fast path's certificate has other bytes");
  for (const qx::X509Ptr& issuer : issuers()) {
    EVP_PKEY* key = X509_get0_pubkey(issuer.get());
    const int fastVerdict = qx::verifySignature(fast.get(), parts.tbs, parts.tbsLen, key, inspect.libctx());
    const int plainVerdict = X509_verify(plain.get(), key);
    ERR_clear_error();
    if ((fastVerdict == 1) != (plainVerdict == 1)) fail("the signature's verdicts differ");
  }
  return 0;
}
