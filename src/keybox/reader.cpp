#include "keybox/reader.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "carecord/convert.h"
#include "cli/progress.h"

namespace qx {

int32_t keyboxindex = -1;
int32_t keynum = 0;
int32_t certificate_index = 0;
KeyBlock* key = nullptr;
const uint8_t* paeskey = nullptr;
int32_t header_seek = 0;
RunTally runTally;
int lastReadErrno = 0;
size_t readerChunkSize = kDefaultReaderChunkSize;

namespace {

constexpr size_t kPrescanBytes = 512;
constexpr size_t kMaxNameBytes = 511;        // longer names match no name the reader knows
constexpr size_t kKeyboxCountWarnBytes = 128;
constexpr size_t kCertCountWarnBytes = 8;
constexpr size_t kMaxChunkBytes = size_t{1} << 30;  // XML_Parse takes an int length
constexpr uint32_t kRecordBytes = sizeof(KeyboxRecord);

const char kTooManyKeys[] = "warning: too many keys in a file.";
const char kPrescanDoneName[] = "EOF<";  // no handler reacts to it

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
  explicit ReadState(bool isPrescan) : prescan(isPrescan) {
    elementName.reserve(kMaxNameBytes);
    line.reserve(kMaxLineBytes);  // appends below never allocate
  }

  const bool prescan;       // the declared-count pre-scan: no key files
  std::string elementName;  // of the last start tag; empty after an end tag
  std::string line;         // the line so far, without its leading spaces and tabs
  size_t lineBytes = 0;     // the line's length as the document gives it
  bool lineOverLong = false;  // the line passed kMaxLineBytes; line is then empty
  CountReader lineCount;    // the line read as a count
};

/// One piece of element text: a whole line, or a line break.
struct TextPiece {
  std::string_view text;  // trimmed of spaces and tabs; empty when over-long
  size_t bytes;           // length as the document gives it, blanks included
  bool overLong;
  int32_t count;          // the piece read as a count
};

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

ReadState& stateOf(void* userData) { return *static_cast<ReadState*>(userData); }

const char* algorithmWord() { return key == &keyBox.rsaKey ? "rsa" : "ecdsa"; }

int32_t plusOne(int32_t value) {  // wraps instead of overflowing
  return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

/// The slot the next certificate fills, or null (and the keybox refused)
/// when certificate_index names no slot. Needs a current key block.
PemCertSlot* certSlotOrRefuse() {
  if (certificate_index >= 0 && static_cast<size_t>(certificate_index) < kCertSlotsPerKey) {
    return &key->certificates[certificate_index];
  }
  refuseKeybox(std::string(algorithmWord()) + " certificate at slot " + std::to_string(certificate_index) +
               "; at most 8 fit");
  return nullptr;
}

/// Appends a PEM piece to a text field; false when it would pass the field.
/// A refused keybox is never converted, so once it is refused nothing more is
/// stored: a later piece that happens to fit would only make a cut text look
/// whole.
bool appendPem(uint8_t* field, uint32_t* len, const TextPiece& piece) {
  if (piece.overLong || *len > kPemTextSize || piece.text.size() > kPemTextSize - *len) return false;
  if (!keyboxNotes.refusal.empty()) return true;
  std::memcpy(field + *len, piece.text.data(), piece.text.size());
  *len += static_cast<uint32_t>(piece.text.size());
  return true;
}

void handleFullReadPiece(const std::string& name, const TextPiece& piece) {
  if (name == "NumberOfKeyboxes") {
    if (piece.bytes > kKeyboxCountWarnBytes) std::fputs(kTooManyKeys, stdout);
    keynum = piece.count;
    return;
  }
  if (key == nullptr) return;  // no key block selected yet: stored nowhere
  if (name == "NumberOfCertificates") {
    if (piece.bytes > kCertCountWarnBytes) std::fputs(kTooManyKeys, stdout);
    key->numberOfCertificates = static_cast<uint32_t>(piece.count);
    certificate_index = 0;
  } else if (name == "PrivateKey") {
    if (!appendPem(key->privateKeyPem, &key->privateKeyLen, piece)) {
      refuseKeybox(std::string(algorithmWord()) + " private key text is over 3072 bytes");
    }
  } else if (name == "Certificate") {
    PemCertSlot* slot = certSlotOrRefuse();
    if (slot != nullptr && !appendPem(slot->pem, &slot->len, piece)) {
      refuseKeybox(std::string(algorithmWord()) + " certificate " + std::to_string(certificate_index) +
                   " text is over 3072 bytes");
    }
  }
}

/// The pre-scan reads the first piece of the declared count only.
void handlePrescanPiece(std::string& name, const TextPiece& piece) {
  if (name != "NumberOfKeyboxes") return;
  if (piece.bytes > kKeyboxCountWarnBytes) std::fputs(kTooManyKeys, stdout);
  keynum = piece.count;
  name = kPrescanDoneName;
}

void handlePiece(ReadState& state, const TextPiece& piece) {
  if (state.prescan) {
    handlePrescanPiece(state.elementName, piece);
  } else {
    handleFullReadPiece(state.elementName, piece);
  }
}

/// Hands the line joined so far, if the document gave one, to the piece
/// handling. Runs at every line break and tag and at the end of the parse;
/// the element name is then still the one under which the text arrived.
void flushLine(ReadState& state) {
  if (state.lineBytes == 0) return;
  state.line.resize(std::strlen(strTrim(state.line.data())));
  handlePiece(state, TextPiece{state.line, state.lineBytes, state.lineOverLong, state.lineCount.value()});
  state.line.clear();
  state.lineBytes = 0;
  state.lineOverLong = false;
  state.lineCount = CountReader();
}

void addToLine(ReadState& state, const char* text, size_t len) {
  if (len == 0) return;
  state.lineBytes += len;
  state.lineCount.feed(text, len);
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

/// Copies an identifier to the start of the record's field, as far as it
/// fits, and to the start of the whole identifier kept for messages.
void storeDeviceId(std::string_view value) {
  std::memcpy(keyBox.deviceID, value.data(), std::min(value.size(), kDeviceIdSize));
  std::string& whole = keyboxNotes.deviceId;
  if (value.size() >= whole.size()) {
    whole.assign(value);
  } else {
    whole.replace(0, value.size(), value);
  }
  if (value.size() > kDeviceIdSize) {
    refuseKeybox("device identifier is " + std::to_string(value.size()) + " bytes; at most 32 fit");
  }
}

void selectKey(std::string_view algorithm) {
  if (algorithm == "ecdsa") {
    key = &keyBox.ecdsaKey;
    key->algorithm = KEY_ALGO_ECDSA;
  } else if (algorithm == "rsa") {
    key = &keyBox.rsaKey;
    key->algorithm = KEY_ALGO_RSA;
  }
}

ParserPtr makeParser(ReadState* state, XML_CharacterDataHandler textHandler) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return parser;
  XML_SetReparseDeferralEnabled(parser.get(), XML_TRUE);  // a large token is not rescanned on every chunk
  XML_SetUserData(parser.get(), state);
  XML_SetElementHandler(parser.get(), startElement, endElement);
  XML_SetCharacterDataHandler(parser.get(), textHandler);
  return parser;
}

enum class FeedResult { kDone, kXmlError, kReadError };

/// Feeds the file from its start to the parser, one chunk per call, the
/// last one marked final. On a read error, *readErrno says why.
FeedResult feedFile(std::FILE* file, XML_Parser parser, int* readErrno) {
  errno = 0;
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    *readErrno = errno != 0 ? errno : EIO;
    return FeedResult::kReadError;
  }
  const size_t chunk = std::clamp<size_t>(readerChunkSize, 1, kMaxChunkBytes);
  std::vector<char> buffer(chunk);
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
  flushLine(state);
  const std::string_view element(name);
  state.elementName.assign(element.substr(0, kMaxNameBytes));
  if (element == "Keybox") {
    initElm();
    if (keyboxindex < INT32_MAX - 1) ++keyboxindex;  // keyboxindex + 1 stays an int32
  } else if (element == "Key") {
    key = nullptr;  // until an algorithm attribute selects a block
  } else if (element == "Certificate" && key != nullptr) {
    certSlotOrRefuse();  // a certificate beyond the slots refuses the keybox
  }
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string_view attribute(atts[i]), value(atts[i + 1]);
    if (attribute == "DeviceID") {
      storeDeviceId(value);
    } else if (element == "Key" && attribute == "algorithm") {
      selectKey(value);
    } else if (attribute == "format" && value == "pem" && key != nullptr) {
      if (element == "PrivateKey") {
        key->privateKeyFormat = KEY_FORMAT_PEM;
      } else if (element == "Certificate") {
        if (PemCertSlot* slot = certSlotOrRefuse()) slot->format = KEY_FORMAT_PEM;
      }
    }
  }
}

void endElement(void* userData, const char* name) {
  ReadState& state = stateOf(userData);
  flushLine(state);
  const std::string_view element(name);
  if (element == "Certificate") certificate_index = plusOne(certificate_index);
  if (element == "Keybox" && !state.prescan) {
    if (finishKeybox() == 0) {
      ++runTally.keyFilesWritten;
    } else {
      ++runTally.keyboxesSkipped;
    }
    progressTick(keyboxindex + 1, keynum);
  }
  state.elementName.clear();  // text up to the next start tag is read by no one
}

void chardatahandle(void* userData, const char* text, int len) { addText(stateOf(userData), text, len); }

void getnumhandle(void* userData, const char* text, int len) { addText(stateOf(userData), text, len); }

int32_t parseKeyboxData(std::FILE* file, const uint8_t* runKey, int32_t headerSize) {
  initElm();
  keyboxindex = -1;
  keynum = 0;
  paeskey = runKey;
  header_seek = headerSize;
  lastReadErrno = 0;

  ReadState state(false);
  ParserPtr parser = makeParser(&state, chardatahandle);
  if (!parser) {
    std::fprintf(stderr, "%s at line %lu \n", XML_ErrorString(XML_ERROR_NO_MEMORY), 0UL);
    ++runTally.dataFilesWithErrors;
    return -1;
  }
  int readErrno = 0;
  const FeedResult fed = feedFile(file, parser.get(), &readErrno);
  flushLine(state);  // text the parser gave before it stopped
  if (fed == FeedResult::kReadError) {
    lastReadErrno = readErrno;  // the caller, which knows the path, reports it
    ++runTally.dataFilesWithErrors;
    return -1;
  }
  if (fed == FeedResult::kXmlError) {
    progressClear();
    std::fprintf(stderr, "%s at line %lu \n", XML_ErrorString(XML_GetErrorCode(parser.get())),
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(parser.get())));
    ++runTally.dataFilesWithErrors;
    return -1;
  }
  parser.reset();
  paeskey = nullptr;
  header_seek = 0;
  const int32_t found = keyboxindex + 1;
  if (found != keynum) {
    std::printf("Error: the number of keys is not equal to                total keys in keybox.xml.%d:%d",
                keynum, found);
    ++runTally.dataFilesWithErrors;
  }
  return static_cast<int32_t>(static_cast<uint32_t>(keynum) * kRecordBytes);
}

int32_t parseKeyboxNum(std::FILE* file) {
  ReadState state(true);
  ParserPtr parser = makeParser(&state, getnumhandle);
  if (!parser) return keynum;
  char head[kPrescanBytes];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (std::ferror(file)) return keynum;  // the full read reports it
  // The first 512 bytes of a longer document end in a parse error: expected, not reported.
  XML_Parse(parser.get(), head, static_cast<int>(got), XML_TRUE);
  flushLine(state);
  return keynum;
}

}  // namespace qx
