#include "support/chain_trust.h"

#include <unistd.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstring>

#include "support/hex_text.h"
#include "support/regular_file.h"

namespace qx {

namespace {

/// The largest bundle read: far more roots than a line has.
constexpr size_t kMaxBundleBytes = 4u << 20;

bool readAll(const std::string& path, std::string* bytes, std::string* error) {
  const int fd = openRegularFile(path.c_str(), error);
  if (fd < 0) return false;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    bytes->append(buffer, static_cast<size_t>(n));
    if (bytes->size() > kMaxBundleBytes) {
      *error = "it is over " + std::to_string(kMaxBundleBytes) + " bytes";
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string utcText(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "?";
  return text;
}

std::string validityProblem(const X509* cert, std::time_t at) {
  return validityProblem(X509_get0_notBefore(cert), X509_get0_notAfter(cert), at);
}

std::string validityProblem(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, std::time_t at) {
  // X509_cmp_time: -1 the time is before `at`, 1 after, 0 it cannot be read.
  const int before = notBefore != nullptr ? X509_cmp_time(notBefore, &at) : 0;
  const int after = notAfter != nullptr ? X509_cmp_time(notAfter, &at) : 0;
  ERR_clear_error();
  if (before == 0) return "has an unreadable notBefore date";
  if (after == 0) return "has an unreadable notAfter date";
  if (before > 0) return "is not valid before " + utcText(notBefore);
  if (after < 0) return "expired on " + utcText(notAfter);
  return {};
}

bool TrustRoots::read(const std::string& path, std::string* error) {
  roots_.clear();
  path_ = path;
  std::string bytes;
  if (!readAll(path, &bytes, error)) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLen, EVP_sha256(), nullptr) != 1) {
    *error = "cannot compute its SHA-256";
    return false;
  }
  sha256_ = hexText(digest, digestLen);
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) {
    *error = "out of memory";
    return false;
  }
  ERR_clear_error();
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    const int len = i2d_X509(cert.get(), nullptr);
    Root root{std::move(cert), std::vector<uint8_t>(len > 0 ? static_cast<size_t>(len) : 0)};
    unsigned char* out = root.der.data();
    if (len <= 0 || i2d_X509(root.cert.get(), &out) != len) {
      *error = "a certificate in it cannot be encoded";
      return false;
    }
    roots_.push_back(std::move(root));
  }
  // The reading ends at the text's end with "no start line"; any other error
  // is a block that does not decode.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    *error = "certificate " + std::to_string(roots_.size()) + " in it does not decode";
    return false;
  }
  if (roots_.empty()) {
    *error = "it holds no certificate";
    return false;
  }
  return true;
}

bool TrustRoots::leadsToRoot(const X509* last, const uint8_t* der, size_t len) const {
  for (const Root& root : roots_)
    if (root.der.size() == len && std::memcmp(root.der.data(), der, len) == 0) return true;
  bool found = false;
  for (const Root& root : roots_) {
    if (X509_NAME_cmp(X509_get_subject_name(root.cert.get()), X509_get_issuer_name(last)) != 0) continue;
    EVP_PKEY* key = X509_get0_pubkey(root.cert.get());
    if (key != nullptr && X509_verify(const_cast<X509*>(last), key) == 1) {
      found = true;
      break;
    }
  }
  ERR_clear_error();
  return found;
}

}  // namespace qx
