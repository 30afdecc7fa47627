#ifndef QX_SUPPORT_PRINTOUT_H_
#define QX_SUPPORT_PRINTOUT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

/// The streams a stage's text is meant for. kDiag is standard output's
/// diagnostic lines, which a quiet run leaves out; kStdout and kStderr are
/// messages that are always printed.
enum class Stream : uint8_t { kDiag, kStdout, kStderr };

/// What a stage would print, in order, kept instead of printed: the stages
/// below the command line hand it up with their result, and only the command
/// line prints it. The text lives in one buffer that keeps its capacity when
/// cleared, so a value reused for every keybox stops allocating after the
/// first. A printout made with wantDiag false drops diagnostic text at once,
/// so that a quiet run does not pay for formatting it.
class Printout {
 public:
  /// One run of text for one stream; consecutive text for the same stream is
  /// one piece.
  struct Piece {
    Stream stream;
    std::string_view text;
  };

  explicit Printout(bool wantDiag = true) : wantDiag_(wantDiag) {}

  void add(Stream stream, std::string_view text);
  void addf(Stream stream, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Appends everything of other, in order.
  void add(const Printout& other);

  /// Forgets the text; keeps the capacity and the diagnostic setting.
  void clear();
  void setWantDiag(bool wantDiag) { wantDiag_ = wantDiag; }
  bool wantDiag() const { return wantDiag_; }

  bool empty() const { return pieces_.empty(); }
  size_t pieceCount() const { return pieces_.size(); }
  Piece piece(size_t i) const;

  /// All text meant for one stream, in order (for tests and reports).
  std::string textOf(Stream stream) const;

 private:
  struct Span {
    Stream stream;
    size_t end;  // offset in text_ one past the piece's last byte
  };
  /// Records that text_ has grown to `end` for stream.
  void extend(Stream stream, size_t end);

  bool wantDiag_;
  std::string text_;
  std::vector<Span> pieces_;
};

}  // namespace qx

#endif  // QX_SUPPORT_PRINTOUT_H_
