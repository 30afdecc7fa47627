#include "keybox/document_reader.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "keybox/device_id.h"
#include "keybox/warnings.h"

namespace qx {

namespace {

constexpr size_t kKeyboxCountWarnBytes = 128;
constexpr size_t kCertCountWarnBytes = 8;
constexpr uint32_t kRecordBytes = sizeof(KeyboxRecord);
/// The largest event a piece may hold and still count as read as the one
/// parser reads it: far above any tag or line of a keybox document, far
/// below the token limit.
constexpr int64_t kMaxPieceEvent = 65536;

/// The field a start tag opens. Names are compared whole: a longer one that
/// starts with one of these opens none.
TextField fieldOf(std::string_view name) {
  if (name == "NumberOfKeyboxes") return TextField::kKeyboxCount;
  if (name == "NumberOfCertificates") return TextField::kCertificateCount;
  if (name == "PrivateKey") return TextField::kPrivateKey;
  if (name == "Certificate") return TextField::kCertificate;
  return TextField::kNone;
}

bool isCount(TextField field) { return field == TextField::kKeyboxCount || field == TextField::kCertificateCount; }

DocumentReader& readerOf(void* userData) { return *static_cast<DocumentReader*>(userData); }

/// Appends a PEM piece to a text field; false when it would pass the field.
/// A refused keybox is never converted, so once it is refused nothing more is
/// stored: a later piece that happens to fit would only make a cut text look
/// whole.
bool appendPem(const KeyboxNotes& notes, uint8_t* field, uint32_t* len, const TextPiece& piece) {
  if (piece.overLong || *len > kPemTextSize || piece.text.size() > kPemTextSize - *len) return false;
  if (!notes.refusal.empty()) return true;
  std::memcpy(field + *len, piece.text.data(), piece.text.size());
  *len += static_cast<uint32_t>(piece.text.size());
  return true;
}

/// Certificates that the conversion will leave out are not lost unsaid.
void noteDroppedCertificates(KeyboxNotes* notes, std::string_view algorithm, const KeyBlock& block, bool countGiven) {
  if (std::string warning = droppedCertificatesWarning(algorithm, block, countGiven); !warning.empty()) {
    notes->warnings.push_back(std::move(warning));
  }
}

}  // namespace

DocumentReader::DocumentReader(ReaderState& carry, uint32_t dataFile, KeyboxSink& sink)
    : DocumentReader(carry, dataFile, sink, sink.emptyKeybox()) {}

DocumentReader::DocumentReader(ReaderState& carry, uint32_t dataFile, KeyboxSink& sink, ParsedKeybox* current)
    : carry_(carry), sink_(sink), current_(current), dataFile_(dataFile) {}

// The text callback's work; inline in it, since it is the hottest path of the read.
[[gnu::always_inline]] inline void DocumentReader::addText(const char* text, int len) {
  if (field_ == TextField::kNone) return;  // no piece of it would be read
  const bool asCount = isCount(field_);
  const char* end = text + std::max(len, 0);
  while (text < end) {
    const char* lineBreak = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
    line_.add(text, static_cast<size_t>((lineBreak != nullptr ? lineBreak : end) - text), asCount);
    if (lineBreak == nullptr) return;
    flushLine();
    handlePiece(kLineBreakPiece);
    text = lineBreak + 1;
  }
}

// ---- The callbacks ---------------------------------------------------------

void DocumentReader::startElement(void* userData, const char* name, const char** atts) {
  DocumentReader& reader = readerOf(userData);
  reader.guard_.run([&] {
    if (!reader.limits_.startTag()) return;
    if (reader.rootGiven_) {
      reader.rootGiven_ = false;  // the root's start tag, read before the piece began
      return;
    }
    reader.start(name, atts);
  });
}

void DocumentReader::endElement(void* userData, const char* name) {
  DocumentReader& reader = readerOf(userData);
  reader.guard_.run([&] {
    if (!reader.limits_.endTag()) return;
    if (reader.closing_ && reader.limits_.depth() == 0) return;  // the root's end tag, given to close a piece
    reader.end(name);
  });
}

void DocumentReader::chardatahandle(void* userData, const char* text, int len) {
  DocumentReader& reader = readerOf(userData);
  reader.guard_.run([&] {
    if (reader.limits_.text()) reader.addText(text, len);
  });
}

void DocumentReader::markup(void* userData, const XML_Char* data, int len) {
  DocumentReader& reader = readerOf(userData);
  reader.guard_.run([&] { reader.limits_.markup(data, len); });
}

// ---- Tags ------------------------------------------------------------------

void DocumentReader::start(std::string_view element, const char** atts) {
  flushLine();
  field_ = fieldOf(element);
  // From here on this tag and its content may write to current_.
  const bool wasDirty = std::exchange(dirty_, true);
  if (element == "Keybox") {
    // A value comes clear from the sink; clearing it again would cost the
    // run's one serial stage a pass over 55 KB. current_ is written only in
    // start tags, in text under the field a start tag set, and in handOn
    // (text after an end tag reads under no field): so only after a start
    // tag since it came.
    if (wasDirty) initElm(current_);
    deviceIdGiven_ = false;
    countGiven_[0] = countGiven_[1] = false;
    if (keyboxindex_ < INT32_MAX - 1) ++keyboxindex_;  // keyboxindex + 1 stays an int32
  } else if (element == "Key") {
    carry_.selection.key = KeyChoice::kNone;  // until an algorithm attribute selects a block
    trace_.keySet = true;
  } else if (element == "Certificate") {
    if (KeyBlock* block = currentBlock()) certSlotOrRefuse(block);  // beyond the slots refuses
  }
  bool algorithmGiven = false;
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string_view attribute(atts[i]), value(atts[i + 1]);
    if (attribute == "DeviceID") {
      storeDeviceId(value);
    } else if (element == "Key" && attribute == "algorithm") {
      selectKey(value);
      algorithmGiven = true;
    } else if (attribute == "format" && value == "pem") {
      KeyBlock* block = currentBlock();
      if (block == nullptr) continue;
      if (element == "PrivateKey") {
        block->privateKeyFormat = KEY_FORMAT_PEM;
      } else if (element == "Certificate") {
        if (PemCertSlot* slot = certSlotOrRefuse(block)) slot->format = KEY_FORMAT_PEM;
      }
    }
  }
  if (element == "Key" && !algorithmGiven) current_->notes.warnings.push_back(unknownAlgorithmWarning(nullptr));
}

void DocumentReader::end(std::string_view element) {
  flushLine();
  if (element == "Certificate") {
    certificateIndex();  // advance reads it
    carry_.selection.advance();
  }
  if (element == "Keybox") handOn();
  field_ = TextField::kNone;  // text up to the next start tag is read by no one
}

/// The first DeviceID of a keybox names it: stored in the record (as far as
/// it fits) and kept whole for messages. It must be fit to name a key file,
/// and any later one inside the keybox must repeat it.
void DocumentReader::storeDeviceId(std::string_view value) {
  KeyboxNotes& notes = current_->notes;
  if (deviceIdGiven_) {
    if (const std::string problem = secondDeviceIdProblem(notes.deviceId, value); !problem.empty()) {
      refuseKeybox(&notes, problem);
    }
    return;
  }
  deviceIdGiven_ = true;
  notes.deviceId.assign(value);
  std::memcpy(current_->record.deviceID, value.data(), std::min(value.size(), kDeviceIdSize));
  if (const std::string problem = deviceIdProblem(value); !problem.empty()) refuseKeybox(&notes, problem);
}

/// A Key tag's algorithm selects a block; any other leaves none selected,
/// and what the Key holds is stored nowhere, which the keybox warns of.
void DocumentReader::selectKey(std::string_view algorithm) {
  carry_.selection.select(algorithm);
  trace_.keySet = true;
  if (selectedKey() == KeyChoice::kEcdsa) {
    current_->record.ecdsaKey.algorithm = KEY_ALGO_ECDSA;
  } else if (selectedKey() == KeyChoice::kRsa) {
    current_->record.rsaKey.algorithm = KEY_ALGO_RSA;
  } else {
    const std::string text(algorithm);
    current_->notes.warnings.push_back(unknownAlgorithmWarning(&text));
  }
}

/// The Keybox end tag: the value goes to the sink, with its place, and a
/// fresh one becomes current.
void DocumentReader::handOn() {
  ParsedKeybox* done = current_;
  KeyboxNotes& notes = done->notes;
  if (!deviceIdGiven_) refuseKeybox(&notes, kNoDeviceId);
  if (hasNoKey(done->record)) refuseKeybox(&notes, kNoKey);
  noteDroppedCertificates(&notes, "rsa", done->record.rsaKey, countGiven_[1]);
  noteDroppedCertificates(&notes, "ecdsa", done->record.ecdsaKey, countGiven_[0]);
  done->dataFile = dataFile_;
  done->index = keyboxindex_;
  done->declared = carry_.keynum;
  if (!trace_.keynumSet) ++trace_.valuesBeforeKeynum;
  sink_.keyboxRead(done);
  current_ = sink_.emptyKeybox();
  dirty_ = false;
}

// ---- Text ------------------------------------------------------------------

/// The key block that the last Key tag selected, in the current keybox, or null.
KeyBlock* DocumentReader::currentBlock() {
  switch (selectedKey()) {
    case KeyChoice::kEcdsa: return &current_->record.ecdsaKey;
    case KeyChoice::kRsa: return &current_->record.rsaKey;
    case KeyChoice::kNone: break;
  }
  return nullptr;
}

const char* DocumentReader::algorithmWord() const {
  return carry_.selection.key == KeyChoice::kRsa ? "rsa" : "ecdsa";  // only where currentBlock looked
}

/// The slot the next certificate fills, or null (and the keybox refused)
/// when the certificate index names no slot. Needs a current key block.
PemCertSlot* DocumentReader::certSlotOrRefuse(KeyBlock* block) {
  const int32_t index = certificateIndex();
  if (index >= 0 && static_cast<size_t>(index) < kCertSlotsPerKey) return &block->certificates[index];
  refuseKeybox(&current_->notes,
               std::string(algorithmWord()) + " certificate at slot " + std::to_string(index) + "; at most 8 fit");
  return nullptr;
}

void DocumentReader::flushLine() {
  line_.flush([&](const TextPiece& piece) { handlePiece(piece); });
}

void DocumentReader::handlePiece(const TextPiece& piece) {
  if (field_ == TextField::kKeyboxCount) {
    if (piece.bytes > kKeyboxCountWarnBytes) current_->before.add(Stream::kStdout, kTooManyKeys);
    carry_.keynum = piece.count;
    trace_.keynumSet = true;
    return;
  }
  KeyBlock* block = currentBlock();
  if (block == nullptr) return;  // no key block selected yet: stored nowhere
  KeyboxNotes& notes = current_->notes;
  if (field_ == TextField::kCertificateCount) {
    if (piece.bytes > kCertCountWarnBytes) current_->before.add(Stream::kStdout, kTooManyKeys);
    block->numberOfCertificates = static_cast<uint32_t>(piece.count);
    carry_.selection.certificateIndex = 0;
    trace_.indexSet = true;
    countGiven_[selectedKey() == KeyChoice::kRsa ? 1 : 0] = true;
  } else if (field_ == TextField::kPrivateKey) {
    if (!appendPem(notes, block->privateKeyPem, &block->privateKeyLen, piece)) {
      refuseKeybox(&notes, std::string(algorithmWord()) + " private key text is over 3072 bytes");
    }
  } else if (field_ == TextField::kCertificate) {
    PemCertSlot* slot = certSlotOrRefuse(block);
    if (slot != nullptr && !appendPem(notes, slot->pem, &slot->len, piece)) {
      refuseKeybox(&notes, std::string(algorithmWord()) + " certificate " +
                               std::to_string(certificateIndex()) + " text is over 3072 bytes");
    }
  }
}

// ---- The read --------------------------------------------------------------

/// An XML error's line ends in " \n", the count message has no line end;
/// result->failure keeps the message without it, for a run report.
void DocumentReader::failFile(KeyboxReadResult* result, Stream stream, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  result->failure = text;
  result->dataFileError = true;
  current_->before.add(stream, text);
  if (stream == Stream::kStderr) current_->before.add(stream, " \n");
}

int32_t DocumentReader::finish(KeyboxReadResult* result, int32_t value) {
  result->declared = carry_.keynum;
  result->found = keyboxindex_ + 1;
  sink_.readEnded(current_);
  return value;
}

namespace {

/// The one parser's feed: the file from its start, or the stream from its head.
struct FileFeed {
  std::FILE* file;
  const std::string* head;
  size_t chunkSize;

  static FeedResult feed(void* context, XML_Parser parser, XmlLimits& limits, int64_t* fed, int* readErrno) {
    const FileFeed& f = *static_cast<const FileFeed*>(context);
    (void)fed;  // the whole document: feedFile counts from 0 itself
    return feedFile(f.file, parser, limits, f.chunkSize, f.head, readErrno);
  }
};

}  // namespace

int32_t DocumentReader::read(std::FILE* file, const std::string* head, KeyboxReadResult* result) {
  FileFeed feed{file, head, carry_.chunkSize};
  return readFrom(ReadStart(), &FileFeed::feed, &feed, result);
}

ParserPtr DocumentReader::startParser(const ReadStart& start) {
  ParserPtr parser = makeParser(this, {startElement, endElement, chardatahandle, markup}, &limits_);
  if (!parser) return parser;
  guard_.watch(parser.get());
  keyboxindex_ = start.keyboxIndex;
  if (!start.rootName.empty()) {
    const std::string tag = "<" + start.rootName + ">";
    rootGiven_ = true;
    givenBytes_ = static_cast<int64_t>(tag.size());
    if (XML_Parse(parser.get(), tag.data(), static_cast<int>(tag.size()), XML_FALSE) != XML_STATUS_OK) parser.reset();
  }
  return parser;
}

int32_t DocumentReader::xmlFailure(XML_Parser parser, KeyboxReadResult* result) {
  if (limits_.broken()) {
    result->xmlError = limits_.message();
    result->xmlErrorLine = limits_.line();
  } else {
    result->xmlError = XML_ErrorString(XML_GetErrorCode(parser));
    result->xmlErrorLine = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser));
  }
  result->dataFileError = true;
  return -1;
}

int32_t DocumentReader::readFrom(const ReadStart& start, Feed feed, void* context, KeyboxReadResult* result) {
  ParserPtr parser = startParser(start);
  guard_.rethrow();
  if (!parser) {
    result->xmlError = XML_ErrorString(XML_ERROR_NO_MEMORY);
    result->dataFileError = true;
    result->failure = result->xmlError + " at line 0";
    return finish(result, -1);
  }
  int readErrno = 0;
  int64_t fed = givenBytes_;
  const FeedResult fedResult = feed(context, parser.get(), limits_, &fed, &readErrno);
  guard_.rethrow();
  // A line that no line break or tag has ended is dropped when the parse
  // stops early: how much of it the parser gave before the fault depends on
  // where a chunk ended (it gives none of the text before a "]]>" that it
  // sees whole), and the keybox it stands in is never packed.
  if (fedResult == FeedResult::kDone) flushLine();
  if (fedResult == FeedResult::kReadError) {
    result->readErrno = readErrno;  // the caller, which knows the path, reports it
    result->dataFileError = true;
    return finish(result, -1);
  }
  if (fedResult == FeedResult::kXmlError) {
    xmlFailure(parser.get(), result);
    result->xmlErrorLine += start.lineOffset;
    result->failure = result->xmlError + " at line " + std::to_string(result->xmlErrorLine);
    return finish(result, -1);
  }
  parser.reset();
  const int32_t found = keyboxindex_ + 1;
  if (found != carry_.keynum) {
    failFile(result, Stream::kStdout,
             "Error: the number of keys is not equal to                total keys in keybox.xml.%d:%d",
             carry_.keynum, found);
  }
  // The format's result: the declared number of records in 32-bit arithmetic.
  return finish(result, static_cast<int32_t>(static_cast<uint32_t>(carry_.keynum) * kRecordBytes));
}

void DocumentReader::readPiece(const ReadStart& start, const std::string& rootName, const char* data, size_t size,
                               PieceEnd* end) {
  *end = PieceEnd();
  ParserPtr parser = startParser(start);
  bool ok = parser != nullptr;
  if (ok) {
    const std::string close = "</" + rootName + ">";
    ok = XML_Parse(parser.get(), data, static_cast<int>(size), XML_FALSE) == XML_STATUS_OK &&
         limits_.afterChunk(givenBytes_ + static_cast<int64_t>(size));
    closing_ = true;
    ok = ok && XML_Parse(parser.get(), close.data(), static_cast<int>(close.size()), XML_TRUE) == XML_STATUS_OK &&
         !limits_.broken();
  }
  try {
    guard_.rethrow();
  } catch (...) {
    ok = false;  // what was thrown is met again when the piece is read alone
  }
  // A token this large may be held or measured differently where the one
  // parser's chunks end: such a piece is read by the one parser's way.
  end->ok = ok && limits_.largestEvent() < kMaxPieceEvent;
  end->keyboxIndex = keyboxindex_;
  end->trace = trace_;
  sink_.readEnded(current_);
}

}  // namespace qx
