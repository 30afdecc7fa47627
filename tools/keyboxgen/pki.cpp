#include "pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace qx::gen {

namespace {

// Says what failed, with the library's reason when it left one.
bool fail(std::string* error, const char* what) {
  char reason[256] = "";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  *error = what;
  if (reason[0] != '\0') {
    *error += ": ";
    *error += reason;
  }
  return false;
}

bool bioText(BIO* bio, std::string* text, std::string* error) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || (len > 0 && data == nullptr)) return fail(error, "cannot read memory buffer");
  text->assign(data, static_cast<size_t>(len));
  return true;
}

bool addNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// Adds one extension given in the configuration syntax ("critical,CA:TRUE").
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  return ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool addExtensions(X509* cert, X509* issuerCert, const CertRequest& request) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  if (request.isCa) {
    std::string constraints = "critical,CA:TRUE";
    if (request.pathLength >= 0) constraints += ",pathlen:" + std::to_string(request.pathLength);
    if (!addExtension(cert, &ctx, NID_basic_constraints, constraints)) return false;
    if (!addExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign")) return false;
    if (!addExtension(cert, &ctx, NID_subject_key_identifier, "hash")) return false;
  } else {
    if (!addExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE")) return false;
    if (!addExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature")) return false;
  }
  // A root names no other authority.
  if (issuerCert != cert && !addExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always")) return false;
  return true;
}

// Sets the certificate's public key from one encoded before. X509_set_pubkey
// would encode the key and decode it again for every certificate, through
// the encoder and decoder framework, which costs more than an EC signature;
// copying the encoded fields does not.
bool copyPublicKey(X509* cert, const X509_PUBKEY* from) {
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &bits, &bitsLen, &algor, from) != 1 || bitsLen <= 0) return false;
  int paramType = V_ASN1_UNDEF;
  const void* paramValue = nullptr;
  X509_ALGOR_get0(nullptr, &paramType, &paramValue, algor);
  // RSA keys carry a NULL parameter, EC keys their named curve.
  void* param = nullptr;
  if (paramType == V_ASN1_OBJECT) {
    param = OBJ_dup(static_cast<const ASN1_OBJECT*>(paramValue));
    if (param == nullptr) return false;
  } else if (paramType != V_ASN1_NULL && paramType != V_ASN1_UNDEF) {
    return false;
  }
  ASN1_OBJECT* algorithmCopy = OBJ_dup(algorithm);
  auto* bitsCopy = static_cast<unsigned char*>(OPENSSL_memdup(bits, static_cast<size_t>(bitsLen)));
  if (algorithmCopy == nullptr || bitsCopy == nullptr ||
      X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), algorithmCopy, paramType, param, bitsCopy, bitsLen) != 1) {
    ASN1_OBJECT_free(algorithmCopy);
    ASN1_OBJECT_free(static_cast<ASN1_OBJECT*>(param));
    OPENSSL_free(bitsCopy);
    return false;
  }
  return true;
}

}  // namespace

bool encodePublicKey(EVP_PKEY* key, PubkeyPtr* encoded, std::string* error) {
  X509_PUBKEY* made = nullptr;
  if (X509_PUBKEY_set(&made, key) != 1) return fail(error, "cannot encode a public key");
  encoded->reset(made);
  return true;
}

bool generateKey(KeyAlg alg, PkeyPtr* key, std::string* error) {
  EVP_PKEY* made = alg == KeyAlg::kRsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (made == nullptr) return fail(error, "cannot generate a key");
  key->reset(made);
  return true;
}

bool traditionalKeyPem(EVP_PKEY* key, std::string* pem, std::string* error) {
  EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (ctx == nullptr || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) {
    return fail(error, "no encoder for the traditional key form");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) return fail(error, "cannot encode a key");
  return bioText(bio.get(), pem, error);
}

bool certificatePem(X509* cert, std::string* pem, std::string* error) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) return fail(error, "cannot encode a certificate");
  return bioText(bio.get(), pem, error);
}

bool issueCertificate(const CertRequest& request, const SubjectKey& subjectKey, const Signer* issuer, X509Ptr* cert,
                      std::string* error) {
  X509Ptr made(X509_new());
  if (made == nullptr) return fail(error, "cannot allocate a certificate");
  X509* c = made.get();
  X509_NAME* subject = X509_get_subject_name(c);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : c;
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : subjectKey.key;
  bool keySet =
      subjectKey.encoded != nullptr ? copyPublicKey(c, subjectKey.encoded) : X509_set_pubkey(c, subjectKey.key) == 1;
  bool ok = X509_set_version(c, X509_VERSION_3) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), request.serial) == 1 &&
            addNameEntry(subject, "O", "keyboxgen") && addNameEntry(subject, "OU", "test keys only") &&
            addNameEntry(subject, "CN", request.commonName) &&
            X509_set_issuer_name(c, X509_get_subject_name(issuerCert)) == 1 &&
            X509_set1_notBefore(c, request.notBefore) == 1 && X509_set1_notAfter(c, request.notAfter) == 1 && keySet &&
            addExtensions(c, issuerCert, request);
  if (!ok) return fail(error, "cannot fill a certificate");
  if (X509_sign(c, signingKey, EVP_sha256()) <= 0) return fail(error, "cannot sign a certificate");
  *cert = std::move(made);
  return true;
}

bool makeSigner(KeyAlg alg, const CertRequest& request, const Signer* issuer, Signer* out, std::string* error) {
  return generateKey(alg, &out->key, error) &&
         issueCertificate(request, SubjectKey{out->key.get(), nullptr}, issuer, &out->cert, error);
}

}  // namespace qx::gen
