// The split reader's parser threads and the reads it hands them.
#include "keybox/split_reader.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "keybox/split_read.h"

namespace qx {

SplitReader::SplitReader(const SplitOptions& options) : options_(options), pool_(std::make_unique<ValuePool>()) {
  try {
    for (int i = 0; i < options.parsers; ++i) threads_.emplace_back([this] { parserLoop(); });
  } catch (const std::exception&) {
    // No room for another thread: every read is the one parser's, which
    // reads the same.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stopping_ = false;
  }
}

void SplitReader::takeBytes(std::string* bytes) {
  if (spareBytes_.empty()) return;
  bytes->swap(spareBytes_.back());
  spareBytes_.pop_back();
}

void SplitReader::giveBytes(std::string* bytes) {
  if (bytes->capacity() == 0) return;
  try {
    spareBytes_.emplace_back();
    spareBytes_.back().swap(*bytes);
    spareBytes_.back().clear();
  } catch (const std::bad_alloc&) {
    wipe(bytes);  // not kept for the next piece, but not left readable either
  }
}

SplitReader::~SplitReader() {
  upcoming_.reset();  // its pieces back first, and its bytes wiped with the rest
  for (std::string& bytes : spareBytes_) wipe(&bytes);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void SplitReader::dispatch(Piece* piece) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(piece);
    piece->state = Piece::State::kQueued;
  }
  queued_.notify_one();
}

bool SplitReader::awaitOrCancel(Piece* piece, bool cancel) {
  using State = Piece::State;
  std::unique_lock<std::mutex> lock(mutex_);
  if (piece->state == State::kQueued) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), piece));
    if (cancel) {
      piece->state = State::kIdle;
      return false;
    }
    // Not begun: parsed here, which is sooner than waiting for a thread.
    piece->state = State::kRunning;
    lock.unlock();
    piece->parse();
    lock.lock();
    piece->state = State::kParsed;
    return true;
  }
  parsed_.wait(lock, [piece] { return piece->state != State::kRunning; });
  return piece->state == State::kParsed;
}

void SplitReader::parserLoop() {
  for (;;) {
    Piece* piece = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      piece = queue_.front();
      queue_.pop_front();
      piece->state = Piece::State::kRunning;
    }
    piece->parse();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      piece->state = Piece::State::kParsed;
    }
    parsed_.notify_all();
  }
}

void SplitReader::readAhead(ReaderState& state, KeyboxSink& sink, const NextDataFile& next) {
  upcoming_.reset();
  try {
    std::FILE* file = next.open ? next.open() : nullptr;
    if (file == nullptr || std::fseek(file, 0, SEEK_SET) != 0) return;  // its own read says what is wrong
    upcoming_ = std::make_unique<SplitRead>(*this, state, file, next.dataFile, sink, nullptr,
                                            next.descriptor ? next.descriptor() : -1);
    upcoming_->begin();
    ++stats_.readsBegunAhead;
  } catch (const std::bad_alloc&) {
    upcoming_.reset();  // read in its turn, from its start
  }
}

int32_t SplitReader::read(ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
                          KeyboxReadResult* result, const std::string* head, const NextDataFile* next, int fd) {
  std::unique_ptr<SplitRead> read;
  if (upcoming_ && head == nullptr && upcoming_->isFor(state, file, dataFile, sink)) {
    read = std::move(upcoming_);
    ++stats_.readsGoneOnFromAhead;
  }
  upcoming_.reset();
  if (!read) {
    if (threads_.empty() || (head == nullptr && std::fseek(file, 0, SEEK_SET) != 0)) {
      // No threads, or a file that cannot be read from its start: the one
      // parser, which says so.
      return parseKeyboxData(state, file, dataFile, sink, result, head);
    }
    try {
      read = std::make_unique<SplitRead>(*this, state, file, dataFile, sink, head, fd);
    } catch (const std::bad_alloc&) {
      return parseKeyboxData(state, file, dataFile, sink, result, head);  // which reads the same
    }
  }
  *result = KeyboxReadResult();
  state.keynum = 0;
  return read->run(result, next);
}

}  // namespace qx
