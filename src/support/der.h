// DER element headers, read by the library's own header reader: the one that
// d2i uses, so that every walk over a certificate or a key finds the elements
// the library finds, and gives up exactly where the library would refuse.
#ifndef QX_SUPPORT_DER_H_
#define QX_SUPPORT_DER_H_

#include <cstddef>
#include <cstdint>

#include "support/bytes.h"

namespace qx {

/// One element's identifier and length, as ASN1_get_object reads them.
struct DerHeader {
  int tag = 0;       ///< the tag number
  int tagClass = 0;  ///< the identifier's top two bits: 0x00 universal, 0x80 context-specific, ...
  bool constructed = false;
  bool indefinite = false;  ///< BER's indefinite length; contentLen is then 0
  size_t headerLen = 0;     ///< identifier and length bytes
  size_t contentLen = 0;    ///< within what was left after the header, when definite
};

/// Which lengths a header read takes. A DER walk takes definite ones only;
/// a check that looks at an element's tag alone and leaves the element to a
/// decoder (the key shape test in front of the key decoder) takes BER's
/// indefinite length too, as the decoder does, so as not to refuse for it
/// what the decoder would read.
enum class DerLength : uint8_t { kDefinite, kIndefiniteToo };

/// Reads the header of the element at the front of the left bytes at `at`:
/// false when ASN1_get_object finds it malformed or its length runs past
/// left, and for an indefinite length unless `lengths` takes it. A refusal
/// leaves the library's error queued, as a refusing d2i does: every walk that
/// gives up hands the DER to the library, whose caller empties the queue.
bool readDerHeader(const uint8_t* at, size_t left, DerHeader* header, DerLength lengths = DerLength::kDefinite);

/// Whether the header's class, constructed bit and tag number are those of
/// the one identifier byte `identifier` (a tag number below 31), as the
/// library compares them: a tag number written in the long form counts.
bool hasIdentifier(const DerHeader& header, uint8_t identifier);

/// A ByteReader that also reads DER elements from its front, with
/// readDerHeader. Each read on failure takes nothing.
class DerReader : public ByteReader {
 public:
  using ByteReader::ByteReader;
  DerReader() = default;
  explicit DerReader(const ByteReader& bytes) : ByteReader(bytes) {}

  /// The next element of definite length, whatever its identifier: its
  /// header, its contents and the whole element; any may be null.
  bool readElement(DerHeader* header, DerReader* contents, DerReader* element);
  /// The next element, if it has the identifier (hasIdentifier) and its
  /// length is definite: its contents and the whole element, either may be null.
  bool readDer(uint8_t identifier, DerReader* contents = nullptr, DerReader* element = nullptr);
  /// readDer, taking the length only in its shortest form (what a DER
  /// encoder writes): for the fast paths whose output must be the bytes an
  /// encoder would write.
  bool readDerShortest(uint8_t identifier, DerReader* contents);

 private:
  /// Moves past the element whose header h was read at the front.
  void take(const DerHeader& h, DerReader* contents, DerReader* element);
  bool readAs(uint8_t identifier, bool shortest, DerReader* contents, DerReader* element);
};

}  // namespace qx

#endif  // QX_SUPPORT_DER_H_
