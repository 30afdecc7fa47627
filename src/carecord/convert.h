#ifndef QX_CARECORD_CONVERT_H_
#define QX_CARECORD_CONVERT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "keybox/record.h"

namespace qx {

/// The three kinds of PEM item a keybox carries.
enum class PemItem { kRsaKey, kEcKey, kCertificate };

/// Converts the finished keybox in keyBox into its key file: builds ca_data,
/// serialises it and writes it. Returns 0 when the key file was written (the
/// record is then cleared), -1 when the keybox was refused or not written.
int32_t finishKeybox();

/// Fills image from record: identifier, head, and every key and certificate
/// converted from PEM to DER (clearing each converted certificate's PEM).
/// Returns false with the reason ("rsa certificate 2 does not decode", ...)
/// when an item does not decode or does not fit.
bool buildCaImage(KeyboxRecord& record, CaImage* image, std::string* reason);

/// Converts one certificate slot's PEM text into slot, then clears the PEM.
/// Returns false with the reason when it does not decode or does not fit.
bool parseX509(uint8_t* pem, uint32_t len, DerSlot* slot, std::string* reason);

/// The library's plain PEM readers and DER encoders, with no cache and no
/// shortcut: the reference the fast conversion is checked against.
bool pemToDerPlain(PemItem item, const uint8_t* pem, size_t len, std::vector<uint8_t>* der);

/// Drops every cached certificate conversion.
void clearCertCache();

}  // namespace qx

#endif  // QX_CARECORD_CONVERT_H_
