#ifndef QX_KEYBOX_READER_H_
#define QX_KEYBOX_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keybox/record.h"
#include "support/printout.h"

namespace qx {

/// Bytes the full read takes from the file per parser call. The file is fed
/// in chunks so that memory does not grow with it; tests change the size to
/// show that the chunking never changes what is read.
inline constexpr size_t kDefaultReaderChunkSize = 65536;

/// Longest line of element text the reader keeps. A longer line is too long
/// for any field: as PEM it refuses the keybox, as a count it only warns.
inline constexpr size_t kMaxLineBytes = 65536;

/// The text the reader prints for an over-long count (standard output, no
/// line break).
inline constexpr char kTooManyKeys[] = "warning: too many keys in a file.";

/// Which key block of the current keybox the document selected last.
enum class KeyChoice : uint8_t { kNone, kEcdsa, kRsa };

/// The key block the last Key tag selected and the slot the next
/// certificate fills. The data file format resets neither at a Keybox start
/// tag nor at a new data file, and a pre-scan's tags move them as a full
/// read's do: so they carry from key to key, keybox to keybox, data file to
/// data file and from a pre-scan into the full reads, and certificates that
/// come before their count take the slots from where the last ones stopped.
struct KeySelection {
  KeyChoice key = KeyChoice::kNone;  // none until a Key tag selects a block
  int32_t certificateIndex = 0;      // set to 0 by a NumberOfCertificates, + 1 at a Certificate end tag

  /// A Key tag's algorithm attribute: "ecdsa" or "rsa" selects its block, any other none.
  void select(std::string_view algorithm);
  /// A Certificate end tag: the next slot; wraps at the int32 end instead of overflowing.
  void advance();
};

/// What outlives one read: one value per run, passed to every read in
/// turn, used by one read at a time. Besides the key selection, the
/// declared count: a full read starts it at 0, but a pre-scan never resets
/// it, so one whose 512 bytes hold no count gives the last one found.
struct ReaderState {
  KeySelection selection;
  int32_t keynum = 0;  // declared number of keyboxes (NumberOfKeyboxes)
  size_t chunkSize = kDefaultReaderChunkSize;
};

/// Where a full read gets the keybox values it fills and hands each one when
/// its Keybox element ends, in document order. The reader always holds one
/// value, the current one: elements outside any Keybox fill it too, and the
/// next Keybox start tag clears it when anything was written to it.
class KeyboxSink {
 public:
  /// A value to fill, clear as initElm leaves it: its record all zero, its
  /// notes and messages empty. The reader does not clear it again.
  virtual ParsedKeybox* emptyKeybox() = 0;
  /// A Keybox element has ended; the reader does not touch keybox again.
  virtual void keyboxRead(ParsedKeybox* keybox) = 0;
  /// The current value when the read ends. Its messages (`before`) are what
  /// the read still had to say: warnings after the last keybox, then the XML
  /// error or the count message.
  virtual void readEnded(ParsedKeybox* leftover) = 0;

 protected:
  ~KeyboxSink() = default;
};

/// How a full read ended, besides the messages it left with the last value.
struct KeyboxReadResult {
  int32_t declared = 0;      // the declared count at the end
  int32_t found = 0;         // Keybox elements found
  bool dataFileError = false;  // an XML or read error, or a count that differs: the file counts as failed
  int readErrno = 0;         // errno of a read error, 0 when the file read cleanly; the caller names the file
  /// The XML error, in the parser's words ("not well-formed (invalid token)",
  /// or the limit of XmlLimits that was broken), and its line; empty when
  /// the document parsed. The caller, which knows the file, prints it.
  std::string xmlError;
  unsigned long xmlErrorLine = 0;
  /// The data file's failure as a run report gives it: the XML error with
  /// its line, or the count message; empty when the file read cleanly.
  std::string failure;
};

/// Reads a whole data file, handing every Keybox element to sink; dataFile
/// is the number the values carry. Returns -1 after an XML or read error,
/// else keynum * 55488 (32-bit wrap), and how it ended in *result. A file
/// is read from its start; a stream (head not null) is never read twice:
/// its document is *head, the bytes its pre-scan took, and then the rest
/// of it from where that stopped. What the sink or the reader's own
/// allocations throw (std::bad_alloc) stops the parse and is thrown on from
/// here; the sink is then not told readEnded.
int32_t parseKeyboxData(ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
                        KeyboxReadResult* result, const std::string* head = nullptr);

/// Reads the declared keybox count from the first 512 bytes of a data file,
/// from its current position. Its messages (a count text too long) go to
/// *messages; the bytes it read to *taken when that is not null, so that a
/// stream's full read can go on from them. Returns state.keynum after the
/// scan.
int32_t parseKeyboxNum(ReaderState& state, std::FILE* file, Printout* messages, std::string* taken = nullptr);

}  // namespace qx

#endif  // QX_KEYBOX_READER_H_
