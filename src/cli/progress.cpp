// The progress line on a terminal's standard error.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "support/escape.h"
#include "support/write_all.h"

namespace qx {

namespace {

using Clock = ProgressLine::Clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kDefaultColumns = 80;
constexpr char kReturnAndErase[] = "\r\033[K";

/// Best effort: a terminal that fails a write loses only the progress line.
/// errno is kept, for the message that may follow.
void writeBestEffort(int fd, std::string_view text) {
  const int saved = errno;
  writeAll(fd, text);
  errno = saved;
}

size_t terminalColumns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

}  // namespace

bool progressWanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) != 1; }

void ProgressLine::start(const char* name, bool quiet) {
  if (!progressWanted(quiet)) {
    *this = ProgressLine();
    return;
  }
  startOn(STDERR_FILENO, name, terminalColumns(STDERR_FILENO), Clock::now());
}

void ProgressLine::startOn(int fd, const char* name, size_t columns, Clock::time_point begin) {
  *this = ProgressLine();
  active_ = true;
  fd_ = fd;
  columns_ = columns;
  name_ = name;
  start_ = begin;
}

void ProgressLine::tick(int32_t done, int32_t declared) {
  if (!active_) return;
  tickAt(done, declared, Clock::now());
}

void ProgressLine::tickAt(int32_t done, int32_t declared, Clock::time_point now) {
  if (!active_ || (drawn_ && now - lastDraw_ < kRedrawInterval)) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  writeBestEffort(fd_, kReturnAndErase + progressText(name_, done, declared, seconds, columns_));
  drawn_ = true;
  shown_ = true;
  lastDraw_ = now;
}

void ProgressLine::clear() {
  if (!shown_) return;
  writeBestEffort(fd_, kReturnAndErase);
  shown_ = false;
}

void ProgressLine::finish() {
  clear();
  *this = ProgressLine();
}

std::string progressText(std::string_view name, int32_t done, int32_t declared, double seconds, size_t columns) {
  // A rate past any real one (a first keybox timed at nearly zero) is capped
  // so that the conversion to an integer stays defined.
  const double rate = seconds > 0 ? std::min(std::max(done, 0) / seconds, 1e12) : 0;
  const std::string counts = ": " + std::to_string(done) + "/" + std::to_string(declared) + " keyboxes, " +
                             std::to_string(std::llround(rate)) + " keyboxes/s";
  std::string shown = escapeControlChars(name);

  const size_t limit = columns > 0 ? columns - 1 : 0;  // the last column would wrap on some terminals
  constexpr std::string_view kCut = "...";
  if (shown.size() + counts.size() > limit && limit >= counts.size() + kCut.size() + 1) {
    size_t from = shown.size() - (limit - counts.size() - kCut.size());
    // Never in the middle of a character: its continuation bytes would
    // reach the terminal alone.
    while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xC0) == 0x80) ++from;
    shown = std::string(kCut) + shown.substr(from);
  }
  std::string text = shown + counts;
  if (text.size() > limit) {
    size_t end = limit;  // the first byte dropped: the whole of its character goes
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
  }
  return text;
}

}  // namespace qx
