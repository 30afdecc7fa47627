// A certificate's TBSCertificate, field by field up to its key: the one walk
// that the conversion, the packer's chain and key checks and qxinspect make
// over a certificate's DER.
#ifndef QX_SUPPORT_TBS_FIELDS_H_
#define QX_SUPPORT_TBS_FIELDS_H_

#include <cstddef>
#include <cstdint>

#include "support/der.h"

namespace qx {

/// One element of the walk: its header, the whole element and its contents.
struct DerField {
  DerHeader header;
  DerReader element;
  DerReader contents;

  bool is(uint8_t identifier) const { return hasIdentifier(header, identifier); }
};

/// Where a certificate's fields lie, found as the library's certificate
/// template finds them: every header read by the library's header reader,
/// of definite length and inside its parent, and the optional version
/// present exactly when the TBSCertificate's first element is context tag 0
/// (which the library then refuses unless it is constructed). The walk
/// locates; it checks no other tag, which is each caller's to ask (is()).
struct TbsFields {
  DerField certificate;  ///< the Certificate, the first element of the input
  DerField tbs;          ///< the TBSCertificate, the Certificate's first element
  bool hasVersion = false;
  DerField version;  ///< the [0] around the version, when hasVersion
  DerField serialNumber;
  DerField signature;
  DerField issuer;
  DerField validity;
  DerField subject;
  DerField keyInfo;  ///< the SubjectPublicKeyInfo
};

/// Walks the certificate at the front of der; false when a header up to and
/// including the key info's is malformed, indefinite, runs past its parent,
/// or the version's [0] is not constructed.
bool readTbsFields(const uint8_t* der, size_t len, TbsFields* fields);

}  // namespace qx

#endif  // QX_SUPPORT_TBS_FIELDS_H_
