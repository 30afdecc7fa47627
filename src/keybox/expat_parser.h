// What both reads of a data file need from expat: an owned parser set up
// with the limits, handlers that never throw through it, and the feed loop.
#ifndef QX_KEYBOX_EXPAT_PARSER_H_
#define QX_KEYBOX_EXPAT_PARSER_H_

#include <expat.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "keybox/xml_limits.h"

namespace qx {

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserFree>;

/// The handlers a read registers; userData is the reader object.
struct ParserHandlers {
  XML_StartElementHandler start;
  XML_EndElementHandler end;
  XML_CharacterDataHandler text;
  XML_DefaultHandler markup;  // every other piece of markup, for the limits
};

/// A parser that calls handlers with userData and whose events limits
/// watches; null when expat has no memory for it.
ParserPtr makeParser(void* userData, const ParserHandlers& handlers, XmlLimits* limits);

/// Keeps what a handler throws (memory running out, there or in the sink)
/// out of the parser's own frames: the parse is stopped, and the exception
/// is thrown again once the parser has returned. One per read.
class HandlerGuard {
 public:
  void watch(XML_Parser parser) { parser_ = parser; }

  /// Runs a handler's work as the parser calls it.
  template <class Work>
  void run(Work&& work) {
    if (thrown_) return;  // the parser may still end the event it is in
    try {
      work();
    } catch (...) {
      thrown_ = std::current_exception();
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  /// Throws again what a handler threw during the parse, if anything.
  void rethrow() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  XML_Parser parser_ = nullptr;
  std::exception_ptr thrown_;
};

enum class FeedResult { kDone, kXmlError, kReadError };

/// Feeds the file from its start to the parser, chunkSize bytes per call,
/// the last one marked final; a stream (head not null) from *head on and
/// then from where it stands. On a read error, *readErrno says why.
FeedResult feedFile(std::FILE* file, XML_Parser parser, XmlLimits& limits, size_t chunkSize, const std::string* head,
                    int* readErrno);

}  // namespace qx

#endif  // QX_KEYBOX_EXPAT_PARSER_H_
