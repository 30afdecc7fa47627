#include "keybox/reader.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keybox/device_id.h"
#include "keybox/warnings.h"
#include "keybox/xml_limits.h"

namespace qx {

namespace {

constexpr size_t kPrescanBytes = 512;
constexpr size_t kKeyboxCountWarnBytes = 128;
constexpr size_t kCertCountWarnBytes = 8;
constexpr size_t kMaxChunkBytes = size_t{1} << 30;  // XML_Parse takes an int length
constexpr uint32_t kRecordBytes = sizeof(KeyboxRecord);

/// The element text that the reader reads, known from the start tag's name.
/// Text of any other element, and text after an end tag, is read by no one.
enum class TextField : uint8_t { kNone, kKeyboxCount, kCertificateCount, kPrivateKey, kCertificate };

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

/// atoi's reading of a count whose text arrives in parts: leading white
/// space, an optional sign, then decimal digits up to the first other
/// character; 0 without digits. The magnitude stops growing at 2^31, so a
/// digit run of any length reads as a value of the int32 range.
struct CountReader {
  enum class Stage : uint8_t { kSpace, kDigits, kDone };
  static constexpr int64_t kMagnitudeCap = int64_t{1} << 31;

  Stage stage = Stage::kSpace;
  bool negative = false;
  int64_t magnitude = 0;

  void feed(const char* text, size_t len) {
    for (size_t i = 0; i < len && stage != Stage::kDone; ++i) {
      const char c = text[i];
      if (stage == Stage::kSpace) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        stage = Stage::kDigits;
        if (c == '+' || c == '-') {
          negative = c == '-';
          continue;
        }
      }
      if (c < '0' || c > '9') {
        stage = Stage::kDone;
        continue;
      }
      magnitude = std::min(magnitude * 10 + (c - '0'), kMagnitudeCap);
    }
  }

  int32_t value() const {
    if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 at the least
    return static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
  }
};

/// What the handlers of one read (full read or pre-scan) share through the
/// parser's user data. expat splits text at chunk boundaries and entity
/// references, so the handlers join it into lines here and handle each line,
/// and each line break, as one piece: the split then never shows.
struct ReadState {
  ReadState(ReaderState& carried, ParsedKeybox* first, KeyboxSink* keyboxSink, Printout* prescanMessages)
      : carry(carried), current(first), sink(keyboxSink), messages(prescanMessages) {
    line.reserve(kMaxLineBytes);  // appends below never allocate
  }

  bool prescan() const { return sink == nullptr; }  // the declared-count pre-scan: no keyboxes handed on
  /// Where the reader's own messages go: before the current keybox, or the pre-scan's.
  Printout& out() { return prescan() ? *messages : current->before; }

  ReaderState& carry;
  ParsedKeybox* current;     // the value the document fills now; never null
  /// current may hold something: a start tag came since it arrived clear
  /// from the sink (the first one of a read, then one from each handOn).
  bool dirty = false;
  KeyboxSink* sink;          // null in the pre-scan
  Printout* messages;        // the pre-scan's messages
  uint32_t dataFile = 0;
  int32_t keyboxindex = -1;  // index of the current Keybox in the file; -1 before the first
  TextField field = TextField::kNone;  // what the text read now is; kNone after an end tag
  std::string line;          // the line so far, without its leading spaces and tabs
  size_t lineBytes = 0;      // the line's length as the document gives it
  bool lineOverLong = false;  // the line passed kMaxLineBytes; line is then empty
  CountReader lineCount;     // the line read as a count
  XmlLimits limits;          // what the document may make the parser hold
  XML_Parser parser = nullptr;  // the parser that calls the handlers
  /// What a handler threw (memory running out, there or in the sink): the
  /// parse is stopped and it is thrown again once the parser has returned,
  /// never through the parser's own frames.
  std::exception_ptr thrown;
  // Of the current keybox, from its start tag on:
  bool deviceIdGiven = false;     // a DeviceID attribute was met
  bool countGiven[2] = {};        // a NumberOfCertificates was met: [0] for ecdsa, [1] for rsa
};

/// One piece of element text: a whole line, or a line break.
struct TextPiece {
  std::string_view text;  // trimmed of spaces and tabs; empty when over-long
  size_t bytes;           // length as the document gives it, blanks included
  bool overLong;
  int32_t count;          // the piece read as a count; 0 unless the field is a count
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

ReadState& stateOf(void* userData) { return *static_cast<ReadState*>(userData); }

/// The key block that the last Key tag selected, in the current keybox, or null.
KeyBlock* currentBlock(ReadState& state) {
  switch (state.carry.key) {
    case KeyChoice::kEcdsa: return &state.current->record.ecdsaKey;
    case KeyChoice::kRsa: return &state.current->record.rsaKey;
    case KeyChoice::kNone: break;
  }
  return nullptr;
}

const char* algorithmWord(const ReadState& state) { return state.carry.key == KeyChoice::kRsa ? "rsa" : "ecdsa"; }

int32_t plusOne(int32_t value) {  // wraps instead of overflowing
  return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

/// The slot the next certificate fills, or null (and the keybox refused)
/// when certificateIndex names no slot. Needs a current key block.
PemCertSlot* certSlotOrRefuse(ReadState& state, KeyBlock* block) {
  const int32_t index = state.carry.certificateIndex;
  if (index >= 0 && static_cast<size_t>(index) < kCertSlotsPerKey) return &block->certificates[index];
  refuseKeybox(&state.current->notes, std::string(algorithmWord(state)) + " certificate at slot " +
                                          std::to_string(index) + "; at most 8 fit");
  return nullptr;
}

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

void handleFullReadPiece(ReadState& state, const TextPiece& piece) {
  if (state.field == TextField::kKeyboxCount) {
    if (piece.bytes > kKeyboxCountWarnBytes) state.out().add(Stream::kStdout, kTooManyKeys);
    state.carry.keynum = piece.count;
    return;
  }
  KeyBlock* block = currentBlock(state);
  if (block == nullptr) return;  // no key block selected yet: stored nowhere
  KeyboxNotes& notes = state.current->notes;
  if (state.field == TextField::kCertificateCount) {
    if (piece.bytes > kCertCountWarnBytes) state.out().add(Stream::kStdout, kTooManyKeys);
    block->numberOfCertificates = static_cast<uint32_t>(piece.count);
    state.carry.certificateIndex = 0;
    state.countGiven[state.carry.key == KeyChoice::kRsa ? 1 : 0] = true;
  } else if (state.field == TextField::kPrivateKey) {
    if (!appendPem(notes, block->privateKeyPem, &block->privateKeyLen, piece)) {
      refuseKeybox(&notes, std::string(algorithmWord(state)) + " private key text is over 3072 bytes");
    }
  } else if (state.field == TextField::kCertificate) {
    PemCertSlot* slot = certSlotOrRefuse(state, block);
    if (slot != nullptr && !appendPem(notes, slot->pem, &slot->len, piece)) {
      refuseKeybox(&notes, std::string(algorithmWord(state)) + " certificate " +
                               std::to_string(state.carry.certificateIndex) + " text is over 3072 bytes");
    }
  }
}

/// The pre-scan reads the first piece of the declared count only.
void handlePrescanPiece(ReadState& state, const TextPiece& piece) {
  if (state.field != TextField::kKeyboxCount) return;
  if (piece.bytes > kKeyboxCountWarnBytes) state.out().add(Stream::kStdout, kTooManyKeys);
  state.carry.keynum = piece.count;
  state.field = TextField::kNone;  // the rest of its text is read by no one
}

void handlePiece(ReadState& state, const TextPiece& piece) {
  if (state.prescan()) {
    handlePrescanPiece(state, piece);
  } else {
    handleFullReadPiece(state, piece);
  }
}

/// Hands the line joined so far, if the document gave one, to the piece
/// handling. Runs at every line break and tag and at the end of the parse;
/// the field is then still the one under which the text arrived.
void flushLine(ReadState& state) {
  if (state.lineBytes == 0) return;
  // addToLine never lets a line start with a blank; the trailing ones go
  // here, as strTrim takes them.
  while (!state.line.empty() && (state.line.back() == ' ' || state.line.back() == '\t')) state.line.pop_back();
  handlePiece(state, TextPiece{state.line, state.lineBytes, state.lineOverLong, state.lineCount.value()});
  state.line.clear();
  state.lineBytes = 0;
  state.lineOverLong = false;
  state.lineCount = CountReader();
}

void addToLine(ReadState& state, const char* text, size_t len) {
  if (len == 0) return;
  state.lineBytes += len;
  if (isCount(state.field)) state.lineCount.feed(text, len);
  if (state.lineOverLong) return;
  if (state.line.empty()) {
    while (len > 0 && (*text == ' ' || *text == '\t')) {
      ++text;
      --len;
    }
  }
  if (len > kMaxLineBytes - state.line.size()) {
    state.lineOverLong = true;
    state.line.clear();
    return;
  }
  state.line.append(text, len);
}

void addText(ReadState& state, const char* text, int len) {
  if (state.field == TextField::kNone) return;  // no piece of it would be read
  const char* end = text + std::max(len, 0);
  while (text < end) {
    const char* lineBreak = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
    addToLine(state, text, static_cast<size_t>((lineBreak != nullptr ? lineBreak : end) - text));
    if (lineBreak == nullptr) return;
    flushLine(state);
    handlePiece(state, TextPiece{"\n", 1, false, 0});
    text = lineBreak + 1;
  }
}

/// The first DeviceID of a keybox names it: stored in the record (as far as
/// it fits) and kept whole for messages. It must be fit to name a key file,
/// and any later one inside the keybox must repeat it.
void storeDeviceId(ReadState& state, std::string_view value) {
  KeyboxNotes& notes = state.current->notes;
  if (state.deviceIdGiven) {
    if (const std::string problem = secondDeviceIdProblem(notes.deviceId, value); !problem.empty()) {
      refuseKeybox(&notes, problem);
    }
    return;
  }
  state.deviceIdGiven = true;
  notes.deviceId.assign(value);
  std::memcpy(state.current->record.deviceID, value.data(), std::min(value.size(), kDeviceIdSize));
  if (const std::string problem = deviceIdProblem(value); !problem.empty()) refuseKeybox(&notes, problem);
}

/// A Key tag's algorithm selects a block; any other leaves none selected,
/// and what the Key holds is stored nowhere, which the keybox warns of.
void selectKey(ReadState& state, std::string_view algorithm) {
  if (algorithm == "ecdsa") {
    state.carry.key = KeyChoice::kEcdsa;
    state.current->record.ecdsaKey.algorithm = KEY_ALGO_ECDSA;
  } else if (algorithm == "rsa") {
    state.carry.key = KeyChoice::kRsa;
    state.current->record.rsaKey.algorithm = KEY_ALGO_RSA;
  } else {
    const std::string text(algorithm);
    state.current->notes.warnings.push_back(unknownAlgorithmWarning(&text));
  }
}

/// Certificates that the conversion will leave out are not lost unsaid.
void noteDroppedCertificates(KeyboxNotes* notes, std::string_view algorithm, const KeyBlock& block, bool countGiven) {
  if (std::string warning = droppedCertificatesWarning(algorithm, block, countGiven); !warning.empty()) {
    notes->warnings.push_back(std::move(warning));
  }
}

/// The Keybox end tag of a full read: the value goes to the sink, with its
/// place, and a fresh one becomes current.
void handOn(ReadState& state) {
  ParsedKeybox* done = state.current;
  KeyboxNotes& notes = done->notes;
  if (!state.deviceIdGiven) refuseKeybox(&notes, kNoDeviceId);
  if (hasNoKey(done->record)) refuseKeybox(&notes, kNoKey);
  noteDroppedCertificates(&notes, "rsa", done->record.rsaKey, state.countGiven[1]);
  noteDroppedCertificates(&notes, "ecdsa", done->record.ecdsaKey, state.countGiven[0]);
  done->dataFile = state.dataFile;
  done->index = state.keyboxindex;
  done->declared = state.carry.keynum;
  state.sink->keyboxRead(done);
  state.current = state.sink->emptyKeybox();
  state.dirty = false;
}

void markupHandler(void* userData, const XML_Char* data, int len) { stateOf(userData).limits.markup(data, len); }

/// The handler H as the parser calls it: what it throws stops the parse
/// and waits in state.thrown.
template <auto H, typename... Args>
void guarded(void* userData, Args... args) {
  ReadState& state = stateOf(userData);
  if (state.thrown) return;  // the parser may still end the event it is in
  try {
    H(userData, args...);
  } catch (...) {
    state.thrown = std::current_exception();
    XML_StopParser(state.parser, XML_FALSE);
  }
}

/// Throws again what a handler threw during the parse, if anything.
void rethrowFromHandler(const ReadState& state) {
  if (state.thrown) std::rethrow_exception(state.thrown);
}

ParserPtr makeParser(ReadState* state, bool prescan) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return parser;
  state->parser = parser.get();
  XML_SetReparseDeferralEnabled(parser.get(), XML_TRUE);  // a large token is not rescanned on every chunk
  XML_SetUserData(parser.get(), state);
  XML_SetElementHandler(parser.get(), guarded<startElement, const char*, const char**>,
                        guarded<endElement, const char*>);
  XML_SetCharacterDataHandler(parser.get(), prescan ? guarded<getnumhandle, const char*, int>
                                                    : guarded<chardatahandle, const char*, int>);
  // Every piece of markup reaches a handler, so that the limits see where
  // each event ends; internal entities are still expanded.
  XML_SetDefaultHandlerExpand(parser.get(), guarded<markupHandler, const XML_Char*, int>);
  state->limits.watch(parser.get());
  return parser;
}

enum class FeedResult { kDone, kXmlError, kReadError };

/// Feeds the file from its start to the parser, one chunk per call, the
/// last one marked final; a stream from *head on and then from where it
/// stands. On a read error, *readErrno says why.
FeedResult feedFile(std::FILE* file, XML_Parser parser, XmlLimits& limits, size_t chunkSize, const std::string* head,
                    int* readErrno) {
  errno = 0;
  if (head == nullptr && std::fseek(file, 0, SEEK_SET) != 0) {
    *readErrno = errno != 0 ? errno : EIO;
    return FeedResult::kReadError;
  }
  const size_t chunk = std::clamp<size_t>(chunkSize, 1, kMaxChunkBytes);
  std::vector<char> buffer(chunk);
  int64_t fed = 0;
  if (head != nullptr && !head->empty()) {
    if (XML_Parse(parser, head->data(), static_cast<int>(head->size()), XML_FALSE) == XML_STATUS_ERROR)
      return FeedResult::kXmlError;
    fed = static_cast<int64_t>(head->size());
    if (!limits.afterChunk(fed)) return FeedResult::kXmlError;
  }
  for (;;) {
    errno = 0;
    const size_t got = std::fread(buffer.data(), 1, chunk, file);
    if (std::ferror(file)) {
      *readErrno = errno != 0 ? errno : EIO;
      return FeedResult::kReadError;
    }
    const bool last = got < chunk;  // without an error, fread stops short only at the end
    if (XML_Parse(parser, buffer.data(), static_cast<int>(got), last) == XML_STATUS_ERROR) {
      return FeedResult::kXmlError;
    }
    fed += static_cast<int64_t>(got);
    if (!limits.afterChunk(fed)) return FeedResult::kXmlError;
    if (last) return FeedResult::kDone;
  }
}

}  // namespace

char* strTrim(char* text) {
  const char* start = text;
  while (*start == ' ' || *start == '\t') ++start;
  size_t len = std::strlen(start);
  std::memmove(text, start, len + 1);
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) --len;
  text[len] = '\0';
  return text;
}

void startElement(void* userData, const char* name, const char** atts) {
  ReadState& state = stateOf(userData);
  if (!state.limits.startTag()) return;
  flushLine(state);
  const std::string_view element(name);
  state.field = fieldOf(element);
  // From here on this tag and its content may write to current.
  const bool wasDirty = std::exchange(state.dirty, true);
  if (element == "Keybox") {
    // A value comes clear from the sink; clearing it again would cost the
    // run's one serial stage a pass over 55 KB. current is written only in
    // start tags, in text under the field a start tag set, and in handOn
    // (text after an end tag reads under no field): so only after a start
    // tag since it came.
    if (wasDirty) initElm(state.current);
    state.deviceIdGiven = false;
    state.countGiven[0] = state.countGiven[1] = false;
    if (state.keyboxindex < INT32_MAX - 1) ++state.keyboxindex;  // keyboxindex + 1 stays an int32
  } else if (element == "Key") {
    state.carry.key = KeyChoice::kNone;  // until an algorithm attribute selects a block
  } else if (element == "Certificate") {
    if (KeyBlock* block = currentBlock(state)) certSlotOrRefuse(state, block);  // beyond the slots refuses
  }
  bool algorithmGiven = false;
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string_view attribute(atts[i]), value(atts[i + 1]);
    if (attribute == "DeviceID") {
      storeDeviceId(state, value);
    } else if (element == "Key" && attribute == "algorithm") {
      selectKey(state, value);
      algorithmGiven = true;
    } else if (attribute == "format" && value == "pem") {
      KeyBlock* block = currentBlock(state);
      if (block == nullptr) continue;
      if (element == "PrivateKey") {
        block->privateKeyFormat = KEY_FORMAT_PEM;
      } else if (element == "Certificate") {
        if (PemCertSlot* slot = certSlotOrRefuse(state, block)) slot->format = KEY_FORMAT_PEM;
      }
    }
  }
  if (element == "Key" && !algorithmGiven) state.current->notes.warnings.push_back(unknownAlgorithmWarning(nullptr));
}

void endElement(void* userData, const char* name) {
  ReadState& state = stateOf(userData);
  if (!state.limits.endTag()) return;
  flushLine(state);
  const std::string_view element(name);
  if (element == "Certificate") state.carry.certificateIndex = plusOne(state.carry.certificateIndex);
  if (element == "Keybox" && !state.prescan()) handOn(state);
  state.field = TextField::kNone;  // text up to the next start tag is read by no one
}

void chardatahandle(void* userData, const char* text, int len) {
  ReadState& state = stateOf(userData);
  if (state.limits.text()) addText(state, text, len);
}

void getnumhandle(void* userData, const char* text, int len) { chardatahandle(userData, text, len); }

namespace {

/// Marks the data file as failed with a message: printed on stream (an XML
/// error's line ends in " \n", the count message has no line end) and kept
/// without its line end in result->failure, for a run report.
void failFile(ReadState& state, KeyboxReadResult* result, Stream stream, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void failFile(ReadState& state, KeyboxReadResult* result, Stream stream, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  result->failure = text;
  result->dataFileError = true;
  state.out().add(stream, text);
  if (stream == Stream::kStderr) state.out().add(stream, " \n");
}

}  // namespace

int32_t parseKeyboxData(ReaderState& carry, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
                        KeyboxReadResult* result, const std::string* head) {
  *result = KeyboxReadResult();
  carry.keynum = 0;
  ReadState state(carry, sink.emptyKeybox(), &sink, nullptr);
  state.dataFile = dataFile;
  // Whatever happens, the current value goes back with the read's last words.
  auto end = [&](int32_t value) {
    result->declared = carry.keynum;
    result->found = state.keyboxindex + 1;
    sink.readEnded(state.current);
    return value;
  };

  ParserPtr parser = makeParser(&state, false);
  if (!parser) {
    result->xmlError = XML_ErrorString(XML_ERROR_NO_MEMORY);
    result->dataFileError = true;
    result->failure = result->xmlError + " at line 0";
    return end(-1);
  }
  int readErrno = 0;
  const FeedResult fed = feedFile(file, parser.get(), state.limits, carry.chunkSize, head, &readErrno);
  rethrowFromHandler(state);
  // A line that no line break or tag has ended is dropped when the parse
  // stops early: how much of it the parser gave before the fault depends on
  // where a chunk ended (it gives none of the text before a "]]>" that it
  // sees whole), and the keybox it stands in is never packed.
  if (fed == FeedResult::kDone) flushLine(state);
  if (fed == FeedResult::kReadError) {
    result->readErrno = readErrno;  // the caller, which knows the path, reports it
    result->dataFileError = true;
    return end(-1);
  }
  if (fed == FeedResult::kXmlError) {
    if (state.limits.broken()) {
      result->xmlError = state.limits.message();
      result->xmlErrorLine = state.limits.line();
    } else {
      result->xmlError = XML_ErrorString(XML_GetErrorCode(parser.get()));
      result->xmlErrorLine = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get()));
    }
    result->dataFileError = true;
    result->failure = result->xmlError + " at line " + std::to_string(result->xmlErrorLine);
    return end(-1);
  }
  parser.reset();
  const int32_t found = state.keyboxindex + 1;
  if (found != carry.keynum) {
    failFile(state, result, Stream::kStdout,
             "Error: the number of keys is not equal to                total keys in keybox.xml.%d:%d",
             carry.keynum, found);
  }
  return end(static_cast<int32_t>(static_cast<uint32_t>(carry.keynum) * kRecordBytes));
}

int32_t parseKeyboxNum(ReaderState& carry, std::FILE* file, Printout* messages, std::string* taken) {
  // The tags act on a keybox and the parse state as in a full read; only
  // the carried state outlives the scan.
  auto scratch = std::make_unique<ParsedKeybox>();
  ReadState state(carry, scratch.get(), nullptr, messages);
  ParserPtr parser = makeParser(&state, true);
  if (!parser) return carry.keynum;
  char head[kPrescanBytes];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (taken != nullptr) taken->assign(head, got);
  if (std::ferror(file)) return carry.keynum;  // the full read reports it
  // The first 512 bytes of a longer document end in a parse error: expected, not reported.
  XML_Parse(parser.get(), head, static_cast<int>(got), XML_TRUE);
  rethrowFromHandler(state);
  flushLine(state);
  return carry.keynum;
}

}  // namespace qx
