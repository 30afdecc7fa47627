// What the reader says about a keybox that it packs all the same, and the
// refusal of a keybox with nothing to pack.
#ifndef QX_KEYBOX_WARNINGS_H_
#define QX_KEYBOX_WARNINGS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "keybox/record.h"

namespace qx {

/// A key block with no private key text and no declared certificate: the
/// conversion leaves its section of the key file empty ("has no rsa key").
bool isEmptyBlock(const KeyBlock& block);

/// The refusal of a keybox whose blocks are both empty: its key file would
/// carry nothing but the identifier.
inline constexpr char kNoKey[] = "no key";
bool hasNoKey(const KeyboxRecord& record);

/// The warnings below are what follows "Warning: keybox \"<id>\" " on their
/// line, as for the conversion's warnings; values from the document are
/// shown escaped.

/// A Key element whose algorithm is neither "rsa" nor "ecdsa" (algorithm is
/// null when it has none): what it holds is stored nowhere.
std::string unknownAlgorithmWarning(const std::string* algorithm);

/// The certificates of block that the conversion leaves out: those in slots
/// at and past its declared count. countGiven says whether the keybox gave
/// that key a NumberOfCertificates at all.
uint32_t droppedCertificates(const KeyBlock& block);
/// The warning for them, or empty when there are none.
std::string droppedCertificatesWarning(std::string_view algorithm, const KeyBlock& block, bool countGiven);

}  // namespace qx

#endif  // QX_KEYBOX_WARNINGS_H_
