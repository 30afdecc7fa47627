// Element text as the reader takes it: joined into lines, trimmed, read as a count.
#ifndef QX_KEYBOX_TEXT_LINES_H_
#define QX_KEYBOX_TEXT_LINES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keybox/reader.h"

namespace qx {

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

/// text without the spaces and tabs at both ends: the one trim rule of the
/// reader. Line feeds, carriage returns and all else stay.
inline std::string_view trimBlanks(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

/// trimBlanks on a zero-terminated string, in place; returns its argument.
char* strTrim(char* text);

/// One piece of element text: a whole line, or a line break.
struct TextPiece {
  std::string_view text;  // trimmed of spaces and tabs; empty when over-long
  size_t bytes;           // length as the document gives it, blanks included
  bool overLong;
  int32_t count;          // the piece read as a count; 0 unless read as one
};

/// The line break as a piece of its own, as the format has it.
inline constexpr TextPiece kLineBreakPiece{"\n", 1, false, 0};

/// Joins the runs of text that expat hands on into one line. expat splits
/// text at chunk boundaries and entity references; joined, each line is one
/// piece and the split never shows. A line over kMaxLineBytes (leading
/// blanks aside) is kept as over-long and empty: too long for any field.
class LineJoiner {
 public:
  LineJoiner() { line_.reserve(kMaxLineBytes); }  // appends never allocate

  /// Adds a run without line breaks; asCount also reads it as a count.
  void add(const char* text, size_t len, bool asCount) {
    if (len == 0) return;
    bytes_ += len;
    if (asCount) count_.feed(text, len);
    if (overLong_) return;
    if (line_.empty()) {
      while (len > 0 && (*text == ' ' || *text == '\t')) {
        ++text;
        --len;
      }
    }
    if (len > kMaxLineBytes - line_.size()) {
      overLong_ = true;
      line_.clear();
      return;
    }
    line_.append(text, len);
  }

  /// Hands the line joined so far, if the document gave one, to handle as
  /// a TextPiece, then starts a new line.
  template <class Handle>
  void flush(Handle&& handle) {
    if (bytes_ == 0) return;
    // add never lets a line start with a blank; this takes the trailing ones.
    line_.resize(trimBlanks(line_).size());
    handle(TextPiece{line_, bytes_, overLong_, count_.value()});
    line_.clear();
    bytes_ = 0;
    overLong_ = false;
    count_ = CountReader();
  }

 private:
  std::string line_;       // the line so far, without its leading spaces and tabs
  size_t bytes_ = 0;       // the line's length as the document gives it
  bool overLong_ = false;  // the line passed kMaxLineBytes; line_ is then empty
  CountReader count_;      // the line read as a count
};

}  // namespace qx

#endif  // QX_KEYBOX_TEXT_LINES_H_
