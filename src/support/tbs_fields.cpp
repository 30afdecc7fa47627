// A certificate's TBSCertificate, field by field up to its key.
#include "support/tbs_fields.h"

namespace qx {

namespace {

constexpr int kContextSpecific = 0x80;

bool readField(DerReader* from, DerField* field) {
  return from->readElement(&field->header, &field->contents, &field->element);
}

}  // namespace

bool readTbsFields(const uint8_t* der, size_t len, TbsFields* f) {
  DerReader input(der, len);
  if (!readField(&input, &f->certificate)) return false;
  DerReader certificate = f->certificate.contents;
  if (!readField(&certificate, &f->tbs)) return false;
  DerReader tbs = f->tbs.contents;
  DerField first;
  if (!readField(&tbs, &first)) return false;
  f->hasVersion = first.header.tagClass == kContextSpecific && first.header.tag == 0;
  if (f->hasVersion) {
    // An explicit tag: the library refuses a primitive one.
    if (!first.header.constructed) return false;
    f->version = first;
    if (!readField(&tbs, &f->serialNumber)) return false;
  } else {
    f->version = DerField();
    f->serialNumber = first;
  }
  return readField(&tbs, &f->signature) && readField(&tbs, &f->issuer) && readField(&tbs, &f->validity) &&
         readField(&tbs, &f->subject) && readField(&tbs, &f->keyInfo);
}

}  // namespace qx
