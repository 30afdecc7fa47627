#include "output_sink.h"

#include <unistd.h>

#include <cerrno>

namespace qx::gen {

OutputSink::OutputSink(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) { buffer_.reserve(bufferSize_); }

bool OutputSink::write(std::string_view text) {
  if (error_ != 0) return false;
  buffer_.append(text);
  return buffer_.size() < bufferSize_ || flush();
}

bool OutputSink::flush() {
  if (error_ != 0) return false;
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing and reports nothing would loop for ever.
      error_ = n < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

}  // namespace qx::gen
