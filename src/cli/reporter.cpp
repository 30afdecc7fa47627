// The one place in the packer that writes to standard output and standard
// error.
#include "cli/reporter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "cli/error_text.h"

namespace qx {

namespace {

/// A failed write shows in the stream's error flag, which flushOut checks
/// for standard output; standard error has nowhere to say it.
void write(std::FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

void Reporter::out(std::string_view text) { write(stdout, text); }

void Reporter::diag(bool quiet, const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void Reporter::error(std::string_view text) {
  progress_.clear();  // a message must not land on the progress line
  write(stderr, text);
}

void Reporter::errorf(const char* format, ...) {
  progress_.clear();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);  // allocates nothing: safe where memory has run out
  va_end(args);
}

void Reporter::print(const Printout& printout, bool quiet) {
  for (size_t i = 0; i < printout.pieceCount(); ++i) {
    const Printout::Piece piece = printout.piece(i);
    if (piece.stream == Stream::kDiag && quiet) continue;
    if (piece.stream == Stream::kStderr) {
      error(piece.text);
    } else {
      out(piece.text);
    }
  }
}

bool Reporter::flushOut() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  errorf("qxpacker: cannot write standard output: %s\n", errnoText(errno));
  return false;
}

}  // namespace qx
