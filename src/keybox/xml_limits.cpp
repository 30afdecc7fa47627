#include "keybox/xml_limits.h"

#include <algorithm>

namespace qx {

namespace {

constexpr char kTokenTooLong[] = "token over 1048576 bytes";
constexpr char kTooDeep[] = "elements nested deeper than 256";
static_assert(XmlLimits::kMaxTokenBytes == 1048576 && XmlLimits::kMaxDepth == 256, "the messages name the limits");

/// Blanks between markup (before and after the root element) reach the
/// default handler in pieces as large as the parser happens to have, so
/// their size says nothing about a token.
bool allBlank(const XML_Char* data, int len) {
  return std::all_of(data, data + len, [](XML_Char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

bool XmlLimits::event() {
  if (broken()) return false;
  // Inside an internal entity the count is 0 and the index is the reference's.
  const int64_t end = static_cast<int64_t>(XML_GetCurrentByteIndex(parser_)) + XML_GetCurrentByteCount(parser_);
  eventEnd_ = std::max(eventEnd_, end);
  largestEvent_ = std::max<int64_t>(largestEvent_, XML_GetCurrentByteCount(parser_));
  return true;
}

void XmlLimits::stop(const char* message) {
  message_ = message;
  line_ = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_));
  XML_StopParser(parser_, XML_FALSE);
}

bool XmlLimits::startTag() {
  if (!event()) return false;
  if (XML_GetCurrentByteCount(parser_) > kMaxTokenBytes) {
    stop(kTokenTooLong);
  } else if (++depth_ > kMaxDepth) {
    stop(kTooDeep);
  }
  return !broken();
}

bool XmlLimits::endTag() {
  if (!event()) return false;
  if (XML_GetCurrentByteCount(parser_) > kMaxTokenBytes) stop(kTokenTooLong);
  --depth_;
  return !broken();
}

bool XmlLimits::text() { return event(); }

bool XmlLimits::markup(const XML_Char* data, int len) {
  if (!event()) return false;
  if (XML_GetCurrentByteCount(parser_) > kMaxTokenBytes && !allBlank(data, len)) stop(kTokenTooLong);
  return !broken();
}

bool XmlLimits::afterChunk(int64_t fedBytes) {
  if (broken()) return false;
  if (fedBytes - eventEnd_ > 2 * kMaxTokenBytes) {
    message_ = kTokenTooLong;
    // The parser's position is the start of what it holds: the token's line.
    line_ = static_cast<unsigned long>(XML_GetCurrentLineNumber(parser_));
  }
  return !broken();
}

}  // namespace qx
