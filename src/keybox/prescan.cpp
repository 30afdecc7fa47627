#include "keybox/prescan.h"

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

constexpr size_t kPrescanBytes = 512;
constexpr size_t kKeyboxCountWarnBytes = 128;

CountPrescan& prescanOf(void* userData) { return *static_cast<CountPrescan*>(userData); }

}  // namespace

void CountPrescan::startElement(void* userData, const char* name, const char** atts) {
  CountPrescan& scan = prescanOf(userData);
  scan.guard_.run([&] {
    if (scan.limits_.startTag()) scan.start(name, atts);
  });
}

void CountPrescan::endElement(void* userData, const char* name) {
  CountPrescan& scan = prescanOf(userData);
  scan.guard_.run([&] {
    if (scan.limits_.endTag()) scan.end(name);
  });
}

void CountPrescan::getnumhandle(void* userData, const char* text, int len) {
  CountPrescan& scan = prescanOf(userData);
  scan.guard_.run([&] {
    if (scan.limits_.text()) scan.addText(text, len);
  });
}

void CountPrescan::markup(void* userData, const XML_Char* data, int len) {
  CountPrescan& scan = prescanOf(userData);
  scan.guard_.run([&] { scan.limits_.markup(data, len); });
}

void CountPrescan::start(std::string_view element, const char** atts) {
  flushLine();
  inCount_ = element == "NumberOfKeyboxes";
  if (element != "Key") return;
  carry_.selection.key = KeyChoice::kNone;  // until an algorithm attribute selects a block
  for (size_t i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    if (std::string_view(atts[i]) == "algorithm") carry_.selection.select(atts[i + 1]);
  }
}

void CountPrescan::end(std::string_view element) {
  flushLine();
  if (element == "Certificate") carry_.selection.advance();
  inCount_ = false;
}

void CountPrescan::addText(const char* text, int len) {
  const char* end = text + std::max(len, 0);
  while (inCount_ && text < end) {
    const char* lineBreak = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
    const char* stop = lineBreak != nullptr ? lineBreak : end;
    lineBytes_ += static_cast<size_t>(stop - text);
    lineCount_.feed(text, static_cast<size_t>(stop - text));
    if (lineBreak == nullptr) return;
    flushLine();
    if (inCount_) takeCount(kLineBreakPiece.bytes, kLineBreakPiece.count);
    text = lineBreak + 1;
  }
}

void CountPrescan::flushLine() {
  if (lineBytes_ == 0) return;
  if (inCount_) takeCount(lineBytes_, lineCount_.value());
  lineBytes_ = 0;
  lineCount_ = CountReader();
}

/// The first piece of the count decides; the rest of its text is read by no one.
void CountPrescan::takeCount(size_t bytes, int32_t count) {
  if (bytes > kKeyboxCountWarnBytes) messages_->add(Stream::kStdout, kTooManyKeys);
  carry_.keynum = count;
  inCount_ = false;
}

int32_t CountPrescan::scan(std::FILE* file, std::string* taken) {
  ParserPtr parser = makeParser(this, {startElement, endElement, getnumhandle, markup}, &limits_);
  if (!parser) return carry_.keynum;
  guard_.watch(parser.get());
  char head[kPrescanBytes];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (taken != nullptr) taken->assign(head, got);
  if (std::ferror(file)) return carry_.keynum;  // the full read reports it
  // The first 512 bytes of a longer document end in a parse error: expected, not reported.
  XML_Parse(parser.get(), head, static_cast<int>(got), XML_TRUE);
  guard_.rethrow();
  flushLine();
  return carry_.keynum;
}

}  // namespace qx
