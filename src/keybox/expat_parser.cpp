#include "keybox/expat_parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace qx {

namespace {

constexpr size_t kMaxChunkBytes = size_t{1} << 30;  // XML_Parse takes an int length

}  // namespace

ParserPtr makeParser(void* userData, const ParserHandlers& handlers, XmlLimits* limits) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return parser;
  XML_SetReparseDeferralEnabled(parser.get(), XML_TRUE);  // a large token is not rescanned on every chunk
  XML_SetUserData(parser.get(), userData);
  XML_SetElementHandler(parser.get(), handlers.start, handlers.end);
  XML_SetCharacterDataHandler(parser.get(), handlers.text);
  // Every piece of markup reaches a handler, so that the limits see where
  // each event ends; internal entities are still expanded.
  XML_SetDefaultHandlerExpand(parser.get(), handlers.markup);
  limits->watch(parser.get());
  return parser;
}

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

}  // namespace qx
