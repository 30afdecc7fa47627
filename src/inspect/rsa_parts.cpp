#include "inspect/rsa_parts.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>

namespace qx {

namespace {

/// Reads the header at *at (before end) with the library's header reader and
/// moves past the element; false unless it is a primitive universal INTEGER
/// of definite length inside end. *contents and *len give its contents.
bool readInteger(const unsigned char** at, const unsigned char* end, const unsigned char** contents, long* len) {
  if (*at >= end) return false;
  const unsigned char* p = *at;
  int tag = 0, cls = 0;
  const int flags = ASN1_get_object(&p, len, &tag, &cls, end - *at);
  if (flags != 0 || tag != V_ASN1_INTEGER || cls != V_ASN1_UNIVERSAL || *len < 0 || *len > end - p) return false;
  *contents = p;
  *at = p + *len;
  return true;
}

}  // namespace

bool readRsaParts(const uint8_t* der, size_t len, RsaParts* parts) {
  const unsigned char* p = der;
  long seqLen = 0;
  int tag = 0, cls = 0;
  const int flags = ASN1_get_object(&p, &seqLen, &tag, &cls, static_cast<long>(len));
  if (flags != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return false;
  const unsigned char* end = p + seqLen;
  const unsigned char* contents = nullptr;
  long contentLen = 0;
  if (!readInteger(&p, end, &contents, &contentLen)) return false;  // the version
  BnPtr* numbers[] = {&parts->n, &parts->e, &parts->d, &parts->p, &parts->q, &parts->dp, &parts->dq, &parts->qinv};
  for (BnPtr* number : numbers) {
    if (!readInteger(&p, end, &contents, &contentLen)) return false;
    number->reset(BN_bin2bn(contents, static_cast<int>(contentLen), nullptr));
    if (!*number) return false;
  }
  return true;
}

}  // namespace qx
