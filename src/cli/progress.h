#ifndef QX_CLI_PROGRESS_H_
#define QX_CLI_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

/// Whether a run shows its progress line: standard error is a terminal,
/// standard output is not (its own lines would split the line; they show the
/// run's progress themselves), and the run is not quiet.
bool progressWanted(bool quiet);

/// The progress line on a terminal's standard error: one line per data file,
/// rewritten in place and taken away when the file is done, so that nothing
/// of it ever reaches a log. The run's Reporter owns the one line of a run.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  /// Begins the line of one data file when progressWanted(quiet) says so;
  /// otherwise the line stays off for the file and every other call costs
  /// one test. Nothing is drawn before a keybox ends.
  void start(const char* name, bool quiet);

  /// start drawing on fd, `columns` wide, whatever fd is, with the file's
  /// read begun at `begin` on the steady clock.
  void startOn(int fd, const char* name, size_t columns, Clock::time_point begin);

  /// One more keybox of the file is done, written or skipped; declared is the
  /// file's declared count. Draws the line at the first keybox, then at most
  /// ten times a second.
  void tick(int32_t done, int32_t declared);

  /// tick at a given time on the steady clock.
  void tickAt(int32_t done, int32_t declared, Clock::time_point now);

  /// Takes the line off the terminal, if it is on it, so that a message
  /// written next starts on a clean line; errno is kept for that message.
  /// The next redraw brings the line back.
  void clear();

  /// Ends the data file's line: nothing of it stays on the terminal.
  void finish();

 private:
  bool active_ = false;  // the file's line is on: every tick may draw
  bool shown_ = false;   // text of it is on the terminal now
  bool drawn_ = false;   // it has been drawn at least once
  int fd_ = -1;
  size_t columns_ = 80;
  std::string name_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

/// The line's text, "<name>: <done>/<declared> keyboxes, <rate> keyboxes/s",
/// kept under `columns` bytes so that it never wraps: a long name loses its
/// start first, and is never cut inside a character. The name is shown as
/// every message shows outside text (escapeControlChars).
std::string progressText(std::string_view name, int32_t done, int32_t declared, double seconds, size_t columns);

}  // namespace qx

#endif  // QX_CLI_PROGRESS_H_
