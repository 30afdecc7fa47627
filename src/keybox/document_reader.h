// The full read of one keybox data file.
#ifndef QX_KEYBOX_DOCUMENT_READER_H_
#define QX_KEYBOX_DOCUMENT_READER_H_

#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "keybox/expat_parser.h"
#include "keybox/reader.h"
#include "keybox/record.h"
#include "keybox/text_lines.h"
#include "keybox/xml_limits.h"

namespace qx {

/// The element text that the reader reads, known from the start tag's name.
/// Text of any other element, and text after an end tag, is read by no one.
enum class TextField : uint8_t { kNone, kKeyboxCount, kCertificateCount, kPrivateKey, kCertificate };

/// Where a read begins when it does not begin at the document's start: at a
/// Keybox start tag that is a child of the root element, with the root open
/// and nothing else. The parser is given a start tag of the root's name
/// first, which only the limits see (its attributes were read before), so
/// that what follows parses as it would in the whole document.
struct ReadStart {
  int32_t keyboxIndex = -1;      // index of the last Keybox before the start; -1 for none
  std::string rootName;          // empty: the read begins at the document's start
  unsigned long lineOffset = 0;  // line breaks in the document before the start
};

/// What the carried ReaderState was to a read that did not know it: whether
/// the read looked at a part before it set it itself. A part the read never
/// looked at before setting it (or never at all) cannot have changed what
/// it handed on. The declared count is looked at by every Keybox end tag:
/// the values handed on before the read first set it took the count it came
/// with, which is all that they depend on.
struct CarryTrace {
  bool keySet = false, keyLooked = false;  // selection.key
  bool indexSet = false, indexLooked = false;  // selection.certificateIndex
  bool keynumSet = false;
  size_t valuesBeforeKeynum = 0;  // values handed on before keynum was first set
};

/// How a read of a piece of the document (readPiece) ended.
struct PieceEnd {
  bool ok = false;          // parsed whole, as content of the root element, nothing thrown
  int32_t keyboxIndex = -1;  // index of the last Keybox start tag read
  CarryTrace trace;
};

/// One full read of one data file: fills keybox values from its tags and
/// text and hands each to the sink when its Keybox element ends. All that
/// the read needs lives in the object, which is made per document; only
/// the carried ReaderState outlives it. The parser callbacks are its own,
/// registered with the object as user data.
class DocumentReader {
 public:
  DocumentReader(ReaderState& carry, uint32_t dataFile, KeyboxSink& sink);
  /// A read whose first value is current, already taken from the sink.
  DocumentReader(ReaderState& carry, uint32_t dataFile, KeyboxSink& sink, ParsedKeybox* current);
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  /// The read itself, as parseKeyboxData gives it.
  int32_t read(std::FILE* file, const std::string* head, KeyboxReadResult* result);

  /// Bytes to the parser as the read needs them: XML_Parse calls, after
  /// each of which limits.afterChunk sees every byte given so far (*fed,
  /// which starts at what the read gave the parser itself).
  using Feed = FeedResult (*)(void* context, XML_Parser parser, XmlLimits& limits, int64_t* fed, int* readErrno);
  /// The read from start on, its bytes from feed: as read() ends, line
  /// numbers counted from the document's start.
  int32_t readFrom(const ReadStart& start, Feed feed, void* context, KeyboxReadResult* result);

  /// Reads size bytes from start that end before a Keybox start tag that is
  /// a child of the root (or, with start.rootName empty, the document from
  /// its start up to such a tag) and hands the values to the sink, the last
  /// one to readEnded. It prints nothing of its own: a piece that does not
  /// parse whole, as content of the open root, is not ok, and what it handed
  /// on means nothing.
  void readPiece(const ReadStart& start, const std::string& rootName, const char* data, size_t size, PieceEnd* end);

 private:
  static void startElement(void* userData, const char* name, const char** atts);
  static void endElement(void* userData, const char* name);
  static void chardatahandle(void* userData, const char* text, int len);
  static void markup(void* userData, const XML_Char* data, int len);

  /// Starts the parser for a read from start: null when expat has no memory.
  ParserPtr startParser(const ReadStart& start);
  int32_t xmlFailure(XML_Parser parser, KeyboxReadResult* result);

  // The carried selection, through which the trace learns what the read used.
  KeyChoice selectedKey() {
    if (!trace_.keySet) trace_.keyLooked = true;
    return carry_.selection.key;
  }
  int32_t certificateIndex() {
    if (!trace_.indexSet) trace_.indexLooked = true;
    return carry_.selection.certificateIndex;
  }

  void start(std::string_view element, const char** atts);
  void end(std::string_view element);
  void addText(const char* text, int len);
  /// Hands the line joined so far to handlePiece, under the field it came in.
  void flushLine();
  void handlePiece(const TextPiece& piece);

  KeyBlock* currentBlock();
  const char* algorithmWord() const;
  PemCertSlot* certSlotOrRefuse(KeyBlock* block);
  void storeDeviceId(std::string_view value);
  void selectKey(std::string_view algorithm);
  void handOn();
  /// Marks the file failed with a printf-formed message on stream.
  void failFile(KeyboxReadResult* result, Stream stream, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  /// The read's last words: the result's counts, the current value to the sink.
  int32_t finish(KeyboxReadResult* result, int32_t value);

  ReaderState& carry_;
  KeyboxSink& sink_;
  ParsedKeybox* current_;  // the value the document fills now; never null
  /// current_ may hold something: a start tag came since it arrived clear
  /// from the sink (the first one of a read, then one from each handOn).
  bool dirty_ = false;
  uint32_t dataFile_;
  int32_t keyboxindex_ = -1;           // index of the current Keybox in the file; -1 before the first
  TextField field_ = TextField::kNone;  // what the text read now is; kNone after an end tag
  LineJoiner line_;
  XmlLimits limits_;  // what the document may make the parser hold
  HandlerGuard guard_;
  CarryTrace trace_;
  bool rootGiven_ = false;  // the next start tag is the root's, given by the read itself
  bool closing_ = false;    // the root's end tag, given by the read itself, is being parsed
  int64_t givenBytes_ = 0;  // bytes of the root's start tag the read gave the parser
  // Of the current keybox, from its start tag on:
  bool deviceIdGiven_ = false;  // a DeviceID attribute was met
  bool countGiven_[2] = {};     // a NumberOfCertificates was met: [0] for ecdsa, [1] for rsa
};

}  // namespace qx

#endif  // QX_KEYBOX_DOCUMENT_READER_H_
