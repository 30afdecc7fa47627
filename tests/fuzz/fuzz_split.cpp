// Reads arbitrary documents twice, by one parser and by the split reader
// with pieces of one or two keyboxes, and requires the two reads to be the
// same in every call to the sink and every byte handed on: the values and
// their messages, the result, the XML error and its line, the carried state
// after it. Each input is read from a file, as a stream behind the bytes a
// pre-scan took, with a read error part way through, and as one of two data
// files read in turn, the second begun ahead while the first is handed on.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_fail.h"
#include "keybox/reader.h"
#include "keybox/split_reader.h"
#include "recording_sink.h"

namespace qx {
namespace {

[[noreturn]] void fail(const std::string& what) { fuzzFail("fuzz_split", what); }

using test::RecordingSink;
using test::Seen;

/// Bytes, then a read error (EIO) from failAt on.
struct Source {
  const uint8_t* data;
  size_t size;
  size_t failAt;
  size_t at = 0;
};

std::FILE* openSource(Source* s) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    auto* src = static_cast<Source*>(c);
    if (src->at >= src->failAt && src->at < src->size) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, src->size - std::min(src->at, src->size));
    std::memcpy(buf, src->data + src->at, n);
    src->at += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    if (whence != SEEK_SET) return -1;
    static_cast<Source*>(c)->at = static_cast<size_t>(*offset);
    return 0;
  };
  std::FILE* file = fopencookie(s, "r", io);
  if (file == nullptr) fail("fopencookie failed");
  std::setvbuf(file, nullptr, _IONBF, 0);
  return file;
}

enum class Way { kFile, kStream, kReadError };

Seen readOnce(SplitReader* split, const uint8_t* data, size_t size, Way way, size_t chunk, const ReaderState& in) {
  Seen s;
  s.state = in;
  s.state.chunkSize = chunk;
  std::string head;
  Source source{data, size, way == Way::kReadError ? size / 2 : SIZE_MAX};
  if (way == Way::kStream) {
    head.assign(reinterpret_cast<const char*>(data), std::min<size_t>(size, 512));
    source = Source{data + head.size(), size - head.size(), SIZE_MAX};
  }
  std::FILE* file = openSource(&source);
  const std::string* headPtr = way == Way::kStream ? &head : nullptr;
  s.result = split != nullptr ? split->read(s.state, file, 1, s.sink, &s.read, headPtr)
                              : parseKeyboxData(s.state, file, 1, s.sink, &s.read, headPtr);
  std::fclose(file);
  return s;
}

/// A data file of three keyboxes, cut to its end by either reader.
constexpr char kPlain[] =
    "<?xml version=\"1.0\"?>\n<KeyboxFile>\n<NumberOfKeyboxes>3</NumberOfKeyboxes>\n"
    "<Keybox DeviceID=\"p-1\"><Key algorithm=\"ecdsa\"><PrivateKey>A</PrivateKey></Key></Keybox>\n"
    "<Keybox DeviceID=\"p-2\"><Key algorithm=\"rsa\"><CertificateChain><Certificate>B</Certificate>"
    "</CertificateChain></Key></Keybox>\n"
    "<Keybox DeviceID=\"p-3\"><Certificate>C</Certificate></Keybox>\n</KeyboxFile>\n";

/// The input and the plain file read in turn into one sink, the input
/// first or second; with split, each second file is begun ahead. The result
/// is the second read's.
Seen readInTurn(SplitReader* split, const uint8_t* data, size_t size, bool inputFirst, size_t chunk,
                const ReaderState& in) {
  Seen s;
  s.state = in;
  s.state.chunkSize = chunk;
  Source input{data, size, SIZE_MAX};
  Source plain{reinterpret_cast<const uint8_t*>(kPlain), sizeof kPlain - 1, SIZE_MAX};
  std::FILE* files[] = {openSource(inputFirst ? &input : &plain), openSource(inputFirst ? &plain : &input)};
  const NextDataFile next{.dataFile = 2, .open = [&files] { return files[1]; }, .descriptor = nullptr};
  KeyboxReadResult first;
  for (uint32_t i = 0; i < 2; ++i) {
    KeyboxReadResult* read = i == 0 ? &first : &s.read;
    s.result = split != nullptr ? split->read(s.state, files[i], i + 1, s.sink, read, nullptr, i == 0 ? &next : nullptr)
                                : parseKeyboxData(s.state, files[i], i + 1, s.sink, read);
  }
  for (std::FILE* file : files) std::fclose(file);
  return s;
}

void expectSame(const Seen& one, const Seen& split, const char* way) {
  const std::string where = std::string(" differs when split (") + way + ")";
  if (split.result != one.result) fail("result" + where);
  if (split.sink.calls != one.sink.calls) fail("calls to the sink" + where + ": " + one.sink.calls + " / " + split.sink.calls);
  for (size_t i = 0; i < one.sink.values.size(); ++i) {
    if (split.sink.values[i] != one.sink.values[i]) fail("value " + std::to_string(i) + where);
  }
  if (split.read.xmlError != one.read.xmlError || split.read.xmlErrorLine != one.read.xmlErrorLine) {
    fail("XML error" + where + ": " + one.read.failure + " / " + split.read.failure);
  }
  if (split.read.failure != one.read.failure || split.read.readErrno != one.read.readErrno ||
      split.read.dataFileError != one.read.dataFileError || split.read.declared != one.read.declared ||
      split.read.found != one.read.found) {
    fail("read result" + where);
  }
  if (split.state.keynum != one.state.keynum || split.state.selection.key != one.state.selection.key ||
      split.state.selection.certificateIndex != one.state.selection.certificateIndex) {
    fail("carried state" + where);
  }
}

}  // namespace
}  // namespace qx

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx;
  static SplitReader onePerPiece({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 3});
  static SplitReader twoPerPiece({.parsers = 3, .keyboxesPerPiece = 2, .piecesAhead = 0});
  static constexpr size_t kChunks[] = {1, 7, 509, 65536};
  const size_t chunk = kChunks[size % 4];
  // What the data files before may have left: a block selected, a slot taken.
  ReaderState in;
  in.selection.key = static_cast<KeyChoice>(size % 3);
  in.selection.certificateIndex = static_cast<int32_t>(size % 5);
  SplitReader& split = size % 2 == 0 ? onePerPiece : twoPerPiece;
  const struct {
    Way way;
    const char* name;
  } ways[] = {{Way::kFile, "file"}, {Way::kStream, "stream"}, {Way::kReadError, "read error"}};
  for (const auto& w : ways) {
    // Where a read error cuts the document short, what the parser has taken
    // of a token longer than a chunk depends on how full its buffer was (it
    // puts off a partial token until twice as many bytes are there, or the
    // buffer is full), which a parser begun at a piece cannot know; no token
    // of an input is longer than the chunks the packer reads.
    const size_t c = w.way == Way::kReadError ? kDefaultReaderChunkSize : chunk;
    expectSame(readOnce(nullptr, data, size, w.way, c, in), readOnce(&split, data, size, w.way, c, in), w.name);
  }
  for (bool inputFirst : {true, false}) {
    expectSame(readInTurn(nullptr, data, size, inputFirst, chunk, in),
               readInTurn(&split, data, size, inputFirst, chunk, in),
               inputFirst ? "the next file begun ahead" : "begun ahead after another");
  }
  return 0;
}
