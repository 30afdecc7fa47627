#ifndef QX_CLI_PROGRESS_H_
#define QX_CLI_PROGRESS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

/// Whether the run shows its progress line: standard error is a terminal,
/// standard output is not (its own lines would split the line; they show the
/// run's progress themselves), and the run is not quiet.
bool progressWanted();

/// Begins the progress line of one data file on standard error when
/// progressWanted() says so; otherwise the line stays off for the file and
/// every other call costs one test. Nothing is drawn before a keybox ends.
void progressStart(const char* name);

/// progressStart drawing on fd, `columns` wide, whatever fd is, with the
/// file's read begun at `start` on the steady clock.
void progressStartOn(int fd, const char* name, size_t columns, std::chrono::steady_clock::time_point start);

/// One more keybox of the file is done, written or skipped; declared is the
/// file's declared count. Draws the line at the first keybox, then at most
/// ten times a second.
void progressTick(int32_t done, int32_t declared);

/// progressTick at a given time on the steady clock.
void progressTickAt(int32_t done, int32_t declared, std::chrono::steady_clock::time_point now);

/// Takes the line off the terminal, if it is on it, so that a message
/// written next starts on a clean line; errno is kept for that message. The
/// next redraw brings the line back.
void progressClear();

/// Ends the data file's line: nothing of it stays on the terminal.
void progressFinish();

/// The line's text, "<name>: <done>/<declared> keyboxes, <rate> keyboxes/s",
/// kept under `columns` bytes so that it never wraps: a long name loses its
/// start first. Control characters in the name show as '?'.
std::string progressText(std::string_view name, int32_t done, int32_t declared, double seconds, size_t columns);

}  // namespace qx

#endif  // QX_CLI_PROGRESS_H_
