#ifndef QX_CARECORD_CA_IMAGE_H_
#define QX_CARECORD_CA_IMAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "carecord/ca_record.h"
#include "carecord/chain_verify.h"
#include "carecord/convert.h"
#include "carecord/key_match.h"
#include "keybox/record.h"
#include "support/printout.h"

namespace qx {

// The keybox holds what the record can take and no more: every identifier
// byte and certificate the reader keeps has its place in the image.
static_assert(kDeviceIdSize == kCaDeviceIdMax, "a keybox's identifier and the record's differ in size");
static_assert(kCertSlotsPerKey == kCaCertSlots, "a keybox's key and the record's differ in certificate slots");

/// What finishKeybox made of one keybox: the diagnostic lines of its record,
/// or the reason it gets no record, and its warnings. One value per worker,
/// cleared for each keybox, so that its buffers are reused.
struct KeyboxConversion {
  Printout printout;                  // "ca_data.header ..." to "----seralize ok!----"
  std::string refusal;                // why the keybox is skipped; empty when the record was made
  std::vector<std::string> warnings;  // each one line: Warning: keybox "<id>" <warning>
  uint32_t recordSize = 0;            // serialised length; the record is zero from there on

  void clear();
};

/// Whether finishKeybox checks that a built image hangs together: with
/// checker, each key passes the key check (checkPrivateKey, every step of the
/// library's but the primality proof), matches its first certificate, and
/// each certificate is issued by the next; with verifier too, the chain's
/// signatures, dates and root as its policy asks. Not at all when checker is
/// null. The problems are warnings; with refuse set (--strict), every warning
/// about the keybox (the reader's, these problems, a missing key) refuses it
/// instead, joined by "; ".
struct ConsistencyChecks {
  ChainChecker* checker = nullptr;
  bool refuse = false;
  ChainVerifier* verifier = nullptr;
};

/// Turns a finished keybox into its CA record. A keybox the reader refused,
/// or whose identifier holds a '/', or whose image cannot be built, is
/// refused with the reason; otherwise the image is built in *image with the
/// worker's decoder and serialised into record (37004 bytes, all zero on
/// entry). Whatever the outcome, both private keys, as PEM in the keybox and
/// as DER in the image, are wiped before it returns; with keepKeybox those in
/// the keybox are left for a caller that may convert it again, and wipes
/// them itself. Prints nothing; returns true when the record was made.
bool finishKeybox(ParsedKeybox& keybox, PemDecoder& decoder, CaImage* image, uint8_t* record,
                  KeyboxConversion* out, const ConsistencyChecks& checks = {}, bool keepKeybox = false);

/// Fills image from record: identifier, head, and every key and certificate
/// converted from PEM to DER by decoder. Returns false with the reason ("rsa
/// declares 9 certificates; at most 8 fit", "rsa certificate 2 does not
/// decode", ...) when a count, an item or its DER does not fit or an item
/// does not decode; the counts are checked before anything is converted.
/// When the library runs out of memory the reason is "out of memory" alone,
/// naming no item: the item is not at fault.
bool buildCaImage(const KeyboxRecord& record, PemDecoder& decoder, CaImage* image, std::string* reason);

/// Wipes the private key DER of both sections of image.
void wipeImageKeys(CaImage* image);

}  // namespace qx

#endif  // QX_CARECORD_CA_IMAGE_H_
