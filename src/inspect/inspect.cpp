#include "inspect/inspect.h"

#include <unistd.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "inspect/cert_cache.h"
#include "inspect/checks.h"
#include "inspect/device_cert.h"
#include "inspect/ec_check.h"
#include "inspect/key_decoder.h"
#include "keyfile/header.h"
#include "support/fd_closer.h"
#include "support/hex_text.h"
#include "support/out_of_memory.h"
#include "support/regular_file.h"

namespace qx {

/// What the checks reuse from one file to the next.
struct InspectContext::Reused {
  KeyDecoder rsa{"RSA"};
  KeyDecoder ec{"EC"};
  CertCache certs;
  EcKeyCheck ecKeyCheck;
  DeviceCertContext deviceCerts;
  uint64_t failuresSeen = 0;
};

InspectContext::InspectContext(Mode mode) : mode_(mode) {}
InspectContext::~InspectContext() = default;
InspectContext::InspectContext(InspectContext&&) noexcept = default;
InspectContext& InspectContext::operator=(InspectContext&&) noexcept = default;

bool InspectContext::open(std::string* error) {
  reused_ = std::make_unique<Reused>();
  libctx_.reset(OSSL_LIB_CTX_new());
  if (libctx_) sha256_.reset(EVP_MD_fetch(libctx_.get(), "SHA256", nullptr));
  // Without it every device certificate takes the full decode.
  if (sha256_ && mode_ == Mode::kFast) reused_->deviceCerts.open();
  ERR_clear_error();
  if (!sha256_) {
    *error = "cannot set up the OpenSSL library context";
    return false;
  }
  return true;
}

void InspectContext::beginFile() {
  // A decoder context made while the library could not allocate may lack
  // some of its decoders.
  const uint64_t failures = opensslAllocationFailures();
  if (failures != reused_->failuresSeen) {
    reused_->rsa.reset();
    reused_->ec.reset();
    reused_->ecKeyCheck.reset();
    reused_->failuresSeen = failures;
  }
  reused_->certs.beginFile();
}

KeyDecoder& InspectContext::keyDecoder(const char* type) {
  return std::string_view(type) == "RSA" ? reused_->rsa : reused_->ec;
}

CertCache& InspectContext::certs() { return reused_->certs; }

EcKeyCheck& InspectContext::ecKeyCheck() { return reused_->ecKeyCheck; }

OSSL_LIB_CTX* InspectContext::deviceCertLibctx() const { return reused_->deviceCerts.libctx(); }

bool readKeyFile(const std::string& path, std::vector<uint8_t>* data, std::string* error, struct stat* st) {
  const int fd = openRegularFile(path.c_str(), error);
  if (fd < 0) return false;
  FdCloser closer{fd};
  if (st != nullptr && fstat(fd, st) != 0) {
    *error = strerror(errno);
    return false;
  }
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

KeyFileReport inspectKeyFile(InspectContext& ctx, const std::string& path, const uint8_t* data, size_t size) {
  ctx.beginFile();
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
