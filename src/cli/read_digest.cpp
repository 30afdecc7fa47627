#include "cli/read_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "support/ossl_ptr.h"

namespace qx {

struct ReadDigest::Context {
  std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>> md;
  bool failed = false;
};

ReadDigest::ReadDigest() : context_(std::make_unique<Context>()) {
  context_->md.reset(EVP_MD_CTX_new());
  if (!context_->md) throw std::bad_alloc();
  // A digest that cannot begin is the run out of memory, never a data file
  // left out of the report.
  if (EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

ReadDigest::~ReadDigest() = default;

void ReadDigest::update(const void* data, size_t size) {
  bytes_ += size;
  if (!context_->failed && EVP_DigestUpdate(context_->md.get(), data, size) != 1) context_->failed = true;
}

void ReadDigest::restart() {
  bytes_ = 0;
  context_->failed = EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1;
}

void ReadDigest::lose() { context_->failed = true; }

bool ReadDigest::digest(uint8_t out[kSha256Size]) const {
  if (context_->failed) return false;
  // A copy is finished, so that the reading may go on.
  std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>> copy(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), context_->md.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out, &length) != 1 || length != kSha256Size)
    throw std::bad_alloc();  // SHA-256 fails for want of memory only
  return true;
}

namespace {

struct Cookie {
  int fd;
  std::shared_ptr<ReadDigest> digest;
  off_t position = 0;  // of the next byte read
};

ssize_t readCookie(void* cookie, char* buf, size_t size) {
  auto* c = static_cast<Cookie*>(cookie);
  ssize_t n;
  do {
    n = read(c->fd, buf, size);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c->digest->update(buf, static_cast<size_t>(n));
    c->position += n;
  }
  return n;
}

/// The readers rewind a file before its read; a rewind begins the digest
/// anew, and any other move makes it no digest of what was read.
int seekCookie(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<Cookie*>(cookie);
  const off_t to = lseek(c->fd, static_cast<off_t>(*offset), whence);
  if (to < 0) return -1;
  if (to == 0) {
    c->digest->restart();
  } else if (to != c->position) {
    c->digest->lose();
  }
  c->position = to;
  *offset = to;
  return 0;
}

int closeCookie(void* cookie) {
  auto* c = static_cast<Cookie*>(cookie);
  const int result = close(c->fd);
  delete c;
  return result;
}

}  // namespace

std::FILE* openDigestedStream(int fd, std::shared_ptr<ReadDigest> digest) {
  auto* cookie = new (std::nothrow) Cookie{fd, std::move(digest)};
  if (cookie == nullptr) {
    close(fd);
    throw std::bad_alloc();
  }
  cookie_io_functions_t functions = {};
  functions.read = readCookie;
  functions.seek = seekCookie;
  functions.close = closeCookie;
  std::FILE* file = fopencookie(cookie, "r", functions);
  if (file == nullptr) {  // fopencookie fails only for want of memory
    close(fd);
    delete cookie;
    throw std::bad_alloc();
  }
  // The digest is of the bytes read from fd since its last rewind to the
  // start: a move the stream makes inside its own buffer serves bytes it
  // read already and reaches no cookie (the readers only rewind a file
  // before they read it). A buffer as large as the readers' pieces, so that
  // a read is one system call.
  setvbuf(file, nullptr, _IOFBF, size_t{1} << 16);
  return file;
}

}  // namespace qx
