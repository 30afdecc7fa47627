// The one place where what the stages hand up reaches standard output and
// standard error.
#include "cli/output.h"

#include <cstdarg>
#include <cstdio>

namespace qx {

void diag(bool quiet, const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void print(const Printout& printout, bool quiet, ProgressLine* progress) {
  for (size_t i = 0; i < printout.pieceCount(); ++i) {
    const Printout::Piece piece = printout.piece(i);
    std::FILE* stream = stdout;
    if (piece.stream == Stream::kDiag && quiet) continue;
    if (piece.stream == Stream::kStderr) {
      progress->clear();  // a message must not land on the progress line
      stream = stderr;
    }
    // A failed write shows in the stream's error flag, which the run checks
    // for standard output at its end.
    std::fwrite(piece.text.data(), 1, piece.text.size(), stream);
  }
}

}  // namespace qx
