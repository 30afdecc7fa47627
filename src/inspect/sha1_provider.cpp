// The device certificates' context and its provider: SHA-1 only, the one
// algorithm X509_check_issued needs of a certificate decoded there.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <new>

#include "inspect/device_cert.h"

namespace qx {

namespace {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using OwnMdPtr = std::unique_ptr<EVP_MD, OsslFree<EVP_MD_free>>;

/// The provider's own state: a library context of its own (the default
/// provider's) and the SHA-1 fetched from it.
struct Sha1Provider {
  LibCtxPtr libctx;
  OwnMdPtr sha1;
};

/// One SHA-1 computation: the library's, in the provider's context.
struct Sha1Ctx {
  const EVP_MD* md = nullptr;
  MdCtxPtr ctx;
};

/// A computation in memory from the library's allocator, so that running out
/// of it is counted as the library's other allocations are.
Sha1Ctx* makeSha1Ctx(const EVP_MD* md) {
  void* memory = OPENSSL_zalloc(sizeof(Sha1Ctx));
  if (memory == nullptr) return nullptr;
  auto* state = new (memory) Sha1Ctx;
  state->md = md;
  state->ctx.reset(EVP_MD_CTX_new());
  return state;
}

void sha1Free(void* vctx) {
  auto* state = static_cast<Sha1Ctx*>(vctx);
  if (state == nullptr) return;
  state->~Sha1Ctx();
  OPENSSL_free(state);
}

void* sha1New(void* provctx) {
  Sha1Ctx* state = makeSha1Ctx(static_cast<Sha1Provider*>(provctx)->sha1.get());
  if (state != nullptr && !state->ctx) {
    sha1Free(state);
    return nullptr;
  }
  return state;
}

void* sha1Dup(void* vctx) {
  const auto* from = static_cast<Sha1Ctx*>(vctx);
  Sha1Ctx* state = makeSha1Ctx(from->md);
  if (state != nullptr && (!state->ctx || EVP_MD_CTX_copy_ex(state->ctx.get(), from->ctx.get()) != 1)) {
    sha1Free(state);
    return nullptr;
  }
  return state;
}

int sha1Init(void* vctx, const OSSL_PARAM*) {
  auto* state = static_cast<Sha1Ctx*>(vctx);
  return EVP_DigestInit_ex(state->ctx.get(), state->md, nullptr);
}

int sha1Update(void* vctx, const unsigned char* in, size_t len) {
  return EVP_DigestUpdate(static_cast<Sha1Ctx*>(vctx)->ctx.get(), in, len);
}

int sha1Final(void* vctx, unsigned char* out, size_t* outLen, size_t outSize) {
  unsigned int len = 0;
  if (outSize < SHA_DIGEST_LENGTH || EVP_DigestFinal_ex(static_cast<Sha1Ctx*>(vctx)->ctx.get(), out, &len) != 1)
    return 0;
  *outLen = len;
  return 1;
}

int sha1GetParams(OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, 64) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
  if (p != nullptr && OSSL_PARAM_set_size_t(p, SHA_DIGEST_LENGTH) != 1) return 0;
  return 1;
}

const OSSL_PARAM* sha1GettableParams(void*) {
  static const OSSL_PARAM kParams[] = {OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
                                       OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr), OSSL_PARAM_END};
  return kParams;
}

template <typename F>
void (*fn(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kSha1Functions[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, fn(sha1New)},
    {OSSL_FUNC_DIGEST_FREECTX, fn(sha1Free)},
    {OSSL_FUNC_DIGEST_DUPCTX, fn(sha1Dup)},
    {OSSL_FUNC_DIGEST_INIT, fn(sha1Init)},
    {OSSL_FUNC_DIGEST_UPDATE, fn(sha1Update)},
    {OSSL_FUNC_DIGEST_FINAL, fn(sha1Final)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, fn(sha1GetParams)},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, fn(sha1GettableParams)},
    {0, nullptr},
};

const OSSL_ALGORITHM kDigests[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", "provider=qx-sha1", kSha1Functions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
  return operation == OSSL_OP_DIGEST ? kDigests : nullptr;
}

void teardown(void* provctx) { delete static_cast<Sha1Provider*>(provctx); }

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(queryOperation)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {0, nullptr},
};

// Made once per worker when it starts: a failure only leaves the device
// certificates to the full decode.
int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  auto* state = new (std::nothrow) Sha1Provider;
  if (state == nullptr) return 0;
  state->libctx.reset(OSSL_LIB_CTX_new());
  if (state->libctx) state->sha1.reset(EVP_MD_fetch(state->libctx.get(), "SHA1", nullptr));
  if (!state->sha1) {
    delete state;
    return 0;
  }
  *out = kProviderFunctions;
  *provctx = state;
  return 1;
}

}  // namespace

DeviceCertContext::DeviceCertContext() = default;
DeviceCertContext::~DeviceCertContext() {
  provider_.reset();  // before its context
  libctx_.reset();
}

bool DeviceCertContext::open() {
  libctx_.reset(OSSL_LIB_CTX_new());
  if (libctx_ && OSSL_PROVIDER_add_builtin(libctx_.get(), "qx-sha1", providerInit) == 1)
    provider_.reset(OSSL_PROVIDER_load(libctx_.get(), "qx-sha1"));
  // A context without a provider loaded would fall back to the default one.
  if (!provider_) libctx_.reset();
  ERR_clear_error();
  return libctx_ != nullptr;
}

}  // namespace qx
