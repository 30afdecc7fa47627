#include "keybox/stream_chunks.h"

#include <openssl/crypto.h>

#include <cerrno>

namespace qx {

StreamChunks::StreamChunks(std::FILE* file, size_t chunk, std::mutex& mutex, std::condition_variable& arrived)
    : file_(file), chunk_(chunk), mutex_(mutex), arrived_(arrived), buffer_(chunk) {
  thread_ = std::thread([this] { loop(); });
}

StreamChunks::~StreamChunks() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  asked_for_.notify_all();
  thread_.join();
  OPENSSL_cleanse(buffer_.data(), buffer_.size());
}

void StreamChunks::requestLocked() {
  if (asked_ || ready_) return;
  asked_ = true;
  asked_for_.notify_one();
}

void StreamChunks::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asked_for_.wait(lock, [this] { return stopping_ || asked_; });
    if (stopping_) return;  // a chunk asked for and never to be taken is not read
    lock.unlock();
    errno = 0;
    const size_t got = std::fread(buffer_.data(), 1, chunk_, file_);
    const bool failed = std::ferror(file_) != 0;
    const int error = errno != 0 ? errno : EIO;
    lock.lock();
    got_ = got;
    failed_ = failed;
    error_ = failed ? error : 0;
    asked_ = false;
    ready_ = true;
    arrived_.notify_all();
  }
}

}  // namespace qx
