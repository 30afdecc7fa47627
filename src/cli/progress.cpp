// The progress line on a terminal's standard error: one line per data file,
// rewritten in place and taken away when the file is done, so that nothing of
// it ever reaches a log.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "cli/output.h"

namespace qx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kDefaultColumns = 80;
constexpr char kReturnAndErase[] = "\r\033[K";

/// The line of the data file being read.
struct ProgressLine {
  bool active = false;  // the file's line is on: every tick may draw
  bool shown = false;   // text of it is on the terminal now
  bool drawn = false;   // it has been drawn at least once
  int fd = -1;
  size_t columns = kDefaultColumns;
  std::string name;
  Clock::time_point start;
  Clock::time_point lastDraw;
};

ProgressLine line;

/// Best effort: a terminal that fails a write loses only the progress line.
/// errno is kept, for the message that may follow.
void writeAll(int fd, std::string_view text) {
  const int saved = errno;
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<size_t>(n));
  }
  errno = saved;
}

size_t terminalColumns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultColumns;
}

}  // namespace

bool progressWanted() { return !quietRun && isatty(STDERR_FILENO) == 1 && isatty(STDOUT_FILENO) != 1; }

void progressStart(const char* name) {
  if (!progressWanted()) {
    line = ProgressLine();
    return;
  }
  progressStartOn(STDERR_FILENO, name, terminalColumns(STDERR_FILENO), Clock::now());
}

void progressStartOn(int fd, const char* name, size_t columns, Clock::time_point start) {
  line = ProgressLine();
  line.active = true;
  line.fd = fd;
  line.columns = columns;
  line.name = name;
  line.start = start;
}

void progressTick(int32_t done, int32_t declared) {
  if (!line.active) return;
  progressTickAt(done, declared, Clock::now());
}

void progressTickAt(int32_t done, int32_t declared, Clock::time_point now) {
  if (!line.active || (line.drawn && now - line.lastDraw < kRedrawInterval)) return;
  const double seconds = std::chrono::duration<double>(now - line.start).count();
  writeAll(line.fd, kReturnAndErase + progressText(line.name, done, declared, seconds, line.columns));
  line.drawn = true;
  line.shown = true;
  line.lastDraw = now;
}

void progressClear() {
  if (!line.shown) return;
  writeAll(line.fd, kReturnAndErase);
  line.shown = false;
}

void progressFinish() {
  progressClear();
  line = ProgressLine();
}

std::string progressText(std::string_view name, int32_t done, int32_t declared, double seconds, size_t columns) {
  // A rate past any real one (a first keybox timed at nearly zero) is capped
  // so that the conversion to an integer stays defined.
  const double rate = seconds > 0 ? std::min(std::max(done, 0) / seconds, 1e12) : 0;
  const std::string counts = ": " + std::to_string(done) + "/" + std::to_string(declared) + " keyboxes, " +
                             std::to_string(std::llround(rate)) + " keyboxes/s";
  std::string shown(name);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';

  const size_t limit = columns > 0 ? columns - 1 : 0;  // the last column would wrap on some terminals
  constexpr std::string_view kCut = "...";
  if (shown.size() + counts.size() > limit && limit >= counts.size() + kCut.size() + 1) {
    const size_t keep = limit - counts.size() - kCut.size();
    shown = std::string(kCut) + shown.substr(shown.size() - keep);
  }
  std::string text = shown + counts;
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace qx
