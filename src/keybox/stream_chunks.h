// The chunks of a stream, read on a thread of their own.
#ifndef QX_KEYBOX_STREAM_CHUNKS_H_
#define QX_KEYBOX_STREAM_CHUNKS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {

/// Reads a stream (a pipe, a FIFO, standard input) one chunk at a time on a
/// thread of its own, in the one parser's chunks (one fread of the chunk's
/// size each), so that the split read's thread never waits on the stream's
/// writer while parsed pieces wait to be handed on: it asks for the next
/// chunk, hands on what is parsed, and takes the chunk when it is there.
///
/// Its state is under the split reader's mutex, and arrival is announced on
/// the split reader's condition for parsed pieces, so that one wait covers
/// both. One chunk at most is asked for or waiting at a time, so nothing is
/// read that the one parser would not have read by then. Its buffer is
/// wiped at the end (the text holds private keys). The destructor waits for
/// a read under way (the stream's next chunk, or its end).
class StreamChunks {
 public:
  /// Throws what starting a thread throws.
  StreamChunks(std::FILE* file, size_t chunk, std::mutex& mutex, std::condition_variable& arrived);
  ~StreamChunks();
  StreamChunks(const StreamChunks&) = delete;
  StreamChunks& operator=(const StreamChunks&) = delete;

  /// Under the mutex: asks for the next chunk, unless one is asked for or
  /// waiting to be taken.
  void requestLocked();
  /// Under the mutex: whether a chunk is asked for or waiting.
  bool outstandingLocked() const { return asked_ || ready_; }
  /// Under the mutex: whether the chunk asked for is there.
  bool readyLocked() const { return ready_; }

  /// What the chunk that is there holds: valid from readyLocked() until
  /// taken() (the reading thread leaves it alone meanwhile).
  const char* data() const { return buffer_.data(); }
  size_t got() const { return got_; }
  bool failed() const { return failed_; }
  int error() const { return error_; }
  /// Under the mutex: the chunk that was there is taken.
  void takenLocked() { ready_ = false; }

 private:
  void loop();

  std::FILE* file_;
  size_t chunk_;
  std::mutex& mutex_;
  std::condition_variable& arrived_;
  std::condition_variable asked_for_;
  bool asked_ = false;     // a chunk is being read
  bool ready_ = false;     // a chunk is there, not yet taken
  bool stopping_ = false;  // the destructor has begun
  std::vector<char> buffer_;
  size_t got_ = 0;
  bool failed_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace qx

#endif  // QX_KEYBOX_STREAM_CHUNKS_H_
