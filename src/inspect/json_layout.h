// A JSON value written straight out in the JSON library's pretty layout.
#ifndef QX_INSPECT_JSON_LAYOUT_H_
#define QX_INSPECT_JSON_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// Writes one JSON value, call by call, in the JSON library's pretty layout
/// (nlohmann's, as qxinspect has always used it): the bytes the library
/// gives when it dumps the same value with an indent of 2, every line after
/// the first indented by `indent` more spaces and the first preceded by
/// them. Building the value as the library's tree and dumping it costs more
/// than a tenth of checking a file; this writes the same bytes at once.
/// Strings are written by appendJsonString (support/json_text.h), the run
/// report's writer: the library's bytes for UTF-8 without U+007F, and \u00XX
/// for a byte that is not UTF-8 (and for U+007F), which the library reads
/// back as the byte's Latin-1 character. Objects keep their members in the
/// order written. Calls must make one well-formed value: a key before each
/// member's value, ends matching begins.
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
  /// text between quotes (appendJsonString).
  void quoted(std::string_view text);

  size_t indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace qx

#endif  // QX_INSPECT_JSON_LAYOUT_H_
