#include "output_sink.h"

#include "support/write_all.h"

namespace qx::gen {

OutputSink::OutputSink(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) { buffer_.reserve(bufferSize_); }

bool OutputSink::write(std::string_view text) {
  if (error_ != 0) return false;
  buffer_.append(text);
  return buffer_.size() < bufferSize_ || flush();
}

bool OutputSink::flush() {
  if (error_ != 0) return false;
  error_ = writeAll(fd_, buffer_);
  if (error_ != 0) return false;
  buffer_.clear();
  return true;
}

}  // namespace qx::gen
