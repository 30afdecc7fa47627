// Bounds on what one keybox document may make the XML parser hold.
#ifndef QX_KEYBOX_XML_LIMITS_H_
#define QX_KEYBOX_XML_LIMITS_H_

#include <expat.h>

#include <cstddef>
#include <cstdint>

namespace qx {

/// Keeps one document from making the parser hold more than a few MiB,
/// however it is written. expat holds a token whole until its end arrives,
/// and holds a frame for every element still open; so a token (a start tag
/// with its attributes and the blanks between them, a comment, a processing
/// instruction, a declaration) over kMaxTokenBytes, or elements nested deeper
/// than kMaxDepth, is an XML error of the data file, reported by message() in
/// the parser's own "<message> at line <n>" form. Text between tags is no
/// such token: the parser hands it on as it arrives.
///
/// The reader owns one per read and calls it from every parser handler and
/// after every chunk it feeds. A handler call that returns false means the
/// parse has been stopped (expat may still call a handler or two after
/// XML_StopParser): the handler must then do nothing.
///
/// A token is measured twice. Once it is complete, its handler sees its exact
/// size. While it is still arriving, the feed loop sees how many bytes the
/// parser holds beyond the end of the last event; the parser may put off
/// looking at a partial token until twice as many bytes are there (its
/// defence against quadratic re-parsing), so that figure is only trusted to
/// mean a token over the limit once it passes twice the limit. Memory stays
/// within about 2 MiB plus a chunk either way.
class XmlLimits {
 public:
  static constexpr int64_t kMaxTokenBytes = int64_t{1} << 20;
  static constexpr int kMaxDepth = 256;

  /// The parser whose events are measured; set before the first feed.
  void watch(XML_Parser parser) { parser_ = parser; }

  // From the handlers, first thing. markup is the default handler's data.
  bool startTag();
  bool endTag();
  bool text();
  bool markup(const XML_Char* data, int len);

  /// After XML_Parse took a chunk: fedBytes is every byte given so far.
  /// False (the limit broken) when the parser holds a token over the limit.
  bool afterChunk(int64_t fedBytes);

  bool broken() const { return message_ != nullptr; }
  /// Elements open now, as the handlers have seen them.
  int depth() const { return depth_; }
  /// The largest event so far, in bytes: the parser holds a token whole.
  int64_t largestEvent() const { return largestEvent_; }
  /// The limit broken, in the parser's words ("token over 1048576 bytes"),
  /// and the line of the token or element that broke it; only when broken().
  const char* message() const { return message_; }
  unsigned long line() const { return line_; }

 private:
  /// Notes the end of the current event; false once the parse is stopped.
  bool event();
  /// Records the limit broken and stops the parse (from a handler).
  void stop(const char* message);

  XML_Parser parser_ = nullptr;
  int64_t eventEnd_ = 0;  // byte offset just past the last event
  int depth_ = 0;
  int64_t largestEvent_ = 0;
  const char* message_ = nullptr;
  unsigned long line_ = 0;
};

}  // namespace qx

#endif  // QX_KEYBOX_XML_LIMITS_H_
