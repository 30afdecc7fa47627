// A JSON value written straight out in the JSON library's pretty layout.
#ifndef QX_INSPECT_JSON_LAYOUT_H_
#define QX_INSPECT_JSON_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// Writes one JSON value, call by call, with the bytes that the JSON library
/// (nlohmann's, as qxinspect has always used it) gives when it dumps the
/// same value with an indent of 2 and invalid UTF-8 replaced, every line
/// after the first indented by `indent` more spaces and the first preceded
/// by them. Building the value as the library's tree and dumping it costs
/// more than a tenth of checking a file; this writes the same bytes at once.
/// Strings of printable ASCII other than '"' and '\' are written as they
/// are, as the library does; any other string is written by the library.
/// Objects keep their members in the order written. Calls must make one
/// well-formed value: a key before each member's value, ends matching
/// begins.
class JsonLayout {
 public:
  explicit JsonLayout(size_t indent = 0) : indent_(indent) {}

  void beginObject() { begin('{', true); }
  void endObject() { end('}'); }
  void beginArray() { begin('[', false); }
  void endArray() { end(']'); }
  /// The name of the next member of the object being written.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void number(uint64_t value);
  void number(int64_t value);

  /// The bytes written so far.
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool object;
    bool any = false;  // whether a member or element has been written
  };
  void begin(char bracket, bool object);
  void end(char bracket);
  /// What comes before a value: nothing after a key, else, in an array, the
  /// separator and the line's indent, and at the top, the first indent.
  void beforeValue();
  void newLine(size_t depth);
  /// text between quotes, escaped as the library escapes it.
  void quoted(std::string_view text);

  size_t indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace qx

#endif  // QX_INSPECT_JSON_LAYOUT_H_
