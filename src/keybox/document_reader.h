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

/// One full read of one data file: fills keybox values from its tags and
/// text and hands each to the sink when its Keybox element ends. All that
/// the read needs lives in the object, which is made per document; only
/// the carried ReaderState outlives it. The parser callbacks are its own,
/// registered with the object as user data.
class DocumentReader {
 public:
  DocumentReader(ReaderState& carry, uint32_t dataFile, KeyboxSink& sink);
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  /// The read itself, as parseKeyboxData gives it.
  int32_t read(std::FILE* file, const std::string* head, KeyboxReadResult* result);

 private:
  static void startElement(void* userData, const char* name, const char** atts);
  static void endElement(void* userData, const char* name);
  static void chardatahandle(void* userData, const char* text, int len);
  static void markup(void* userData, const XML_Char* data, int len);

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
  // Of the current keybox, from its start tag on:
  bool deviceIdGiven_ = false;  // a DeviceID attribute was met
  bool countGiven_[2] = {};     // a NumberOfCertificates was met: [0] for ecdsa, [1] for rsa
};

}  // namespace qx

#endif  // QX_KEYBOX_DOCUMENT_READER_H_
