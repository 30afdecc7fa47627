#include "support/printout.h"

#include <cstdarg>
#include <cstdio>

namespace qx {

namespace {

// Room formatted in place first; longer text is formatted a second time.
constexpr size_t kFormatGuess = 256;

}  // namespace

void Printout::extend(Stream stream, size_t end) {
  if (!pieces_.empty() && pieces_.back().stream == stream) {
    pieces_.back().end = end;
  } else {
    pieces_.push_back(Span{stream, end});
  }
}

void Printout::add(Stream stream, std::string_view text) {
  if (text.empty() || (stream == Stream::kDiag && !wantDiag_)) return;
  text_.append(text);
  extend(stream, text_.size());
}

void Printout::addf(Stream stream, const char* format, ...) {
  if (stream == Stream::kDiag && !wantDiag_) return;
  const size_t start = text_.size();
  text_.resize(start + kFormatGuess);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text_.data() + start, kFormatGuess + 1, format, args);
  va_end(args);
  if (n > static_cast<int>(kFormatGuess)) {
    text_.resize(start + static_cast<size_t>(n));
    va_start(args, format);
    n = std::vsnprintf(text_.data() + start, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
  }
  text_.resize(start + static_cast<size_t>(n > 0 ? n : 0));
  if (text_.size() > start) extend(stream, text_.size());
}

void Printout::add(const Printout& other) {
  for (size_t i = 0; i < other.pieceCount(); ++i) {
    const Piece p = other.piece(i);
    add(p.stream, p.text);
  }
}

void Printout::clear() {
  text_.clear();
  pieces_.clear();
}

Printout::Piece Printout::piece(size_t i) const {
  const size_t start = i == 0 ? 0 : pieces_[i - 1].end;
  return Piece{pieces_[i].stream, std::string_view(text_).substr(start, pieces_[i].end - start)};
}

std::string Printout::textOf(Stream stream) const {
  std::string text;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    const Piece p = piece(i);
    if (p.stream == stream) text.append(p.text);
  }
  return text;
}

}  // namespace qx
