// Buffered, checked writing to one file descriptor.
#ifndef QX_TOOLS_KEYBOXGEN_OUTPUT_SINK_H_
#define QX_TOOLS_KEYBOXGEN_OUTPUT_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::gen {

/// Collects output and hands it to the descriptor in large writes, checking
/// each one (short writes are continued, interrupted ones retried). The first
/// failure is kept: every later call fails at once, so a caller may write a
/// whole document and check only at the end, without losing the cause.
class OutputSink {
 public:
  explicit OutputSink(int fd, size_t bufferSize = 1 << 16);
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  bool write(std::string_view text);
  /// Writes out whatever is buffered.
  bool flush();
  /// errno of the first failed write, 0 while none failed.
  int error() const { return error_; }

 private:
  int fd_;
  size_t bufferSize_;
  std::string buffer_;
  int error_ = 0;
};

}  // namespace qx::gen

#endif  // QX_TOOLS_KEYBOXGEN_OUTPUT_SINK_H_
