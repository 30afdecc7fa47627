#include "keybox/split_read.h"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

namespace qx {

void SplitRead::readChunk() {
  buffer_.resize(chunk_);
  // Room first: once read, a chunk must not be lost to memory running out.
  pending_.reserve(pending_.size() + chunk_);
  errno = 0;
  const size_t got = std::fread(buffer_.data(), 1, chunk_, file_);
  const bool failed = std::ferror(file_) != 0;
  if (appendChunk(buffer_.data(), got, failed, errno != 0 ? errno : EIO)) scan_.scan(pending_.data(), pending_.size());
}

bool SplitRead::appendChunk(const char* data, size_t got, bool failed, int error) {
  if (failed) {
    readError_ = true;
    readErrno_ = error;
    return false;
  }
  pending_.append(data, got);
  readEnd_ += got;
  if (got < chunk_) {
    eof_ = true;
    lastGot_ = got;
  }
  return true;
}

void SplitRead::dropReadPages(uint64_t before) {
  if (!dropBehind_ || before < dropped_ + kDropStepBytes) return;
  // Only advice: should it fail, the pages stay, as they would have.
  (void)posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(before - dropped_),
                      POSIX_FADV_DONTNEED);
  dropped_ = before;
}

void SplitRead::startStreamChunks() {
  // A regular file's reads do not wait on a writer; nor does a FILE with no
  // descriptor (of the caller's own making, in memory) count as a stream.
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // A data file is read once. Kept in the page cache beside the key files
    // a large one makes (five times its size), its pages are what memory
    // runs short of: the kernel then reclaims while the workers write, and
    // the run's pace halves. A sixteenth of the memory or more, its pages
    // are dropped behind the read; a smaller one stays, for a run that reads
    // it again.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    dropBehind_ = pages > 0 && pageSize > 0 &&
                  static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(pages) / 16 * static_cast<uint64_t>(pageSize);
    return;
  }
  try {
    chunks_ = std::make_unique<StreamChunks>(file_, chunk_, owner_.mutex_, owner_.parsed_);
  } catch (const std::exception&) {
    chunks_.reset();  // no thread: read on this one, as a file is
  }
}

bool SplitRead::takeStreamChunk(bool wait) {
  if (!wait) pending_.reserve(pending_.size() + chunk_);  // room before the chunk is read
  std::unique_lock<std::mutex> lock(owner_.mutex_);
  if (!chunks_->readyLocked()) {
    if (!wait || !chunks_->outstandingLocked()) {
      if (!wait) chunks_->requestLocked();
      return false;
    }
    owner_.parsed_.wait(lock, [this] { return chunks_->readyLocked(); });
  }
  lock.unlock();
  // The reading thread leaves the chunk alone until it is taken.
  const bool appended = appendChunk(chunks_->data(), chunks_->got(), chunks_->failed(), chunks_->error());
  lock.lock();
  chunks_->takenLocked();
  lock.unlock();
  if (appended) scan_.scan(pending_.data(), pending_.size());
  return true;
}

bool SplitRead::awaitPieceOrChunk(Piece* piece) {
  using State = Piece::State;
  std::unique_lock<std::mutex> lock(owner_.mutex_);
  // Not begun: awaitOrCancel parses it here at once. No chunk coming, or
  // no room to cut one: only the piece is to be waited for.
  if (piece->state != State::kRunning || !chunks_->outstandingLocked() || pieces_.size() >= ahead_) return true;
  owner_.parsed_.wait(lock, [&] { return piece->state != State::kRunning || chunks_->readyLocked(); });
  return piece->state != State::kRunning;
}

void SplitRead::endStreamChunks() {
  if (!chunks_) return;
  bool outstanding = false;
  {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    outstanding = chunks_->outstandingLocked();
  }
  if (outstanding) {
    try {
      takeStreamChunk(true);
    } catch (const std::bad_alloc&) {
      // Taken in, not scanned: the one parser reads it, which needs no scan.
    }
  }
  chunks_.reset();
}

bool SplitRead::cut(bool shortPiece) {
  const std::vector<Boundary>& found = scan_.boundaries();
  if (scan_.state() == BoundaryScan::State::kWhole) return false;
  // The first pieces are small, so that the parsers have work at once (a
  // data file of a few keyboxes is parsed in pieces too); then they grow.
  const size_t wanted = std::min(perPiece_, size_t{1} << std::min<size_t>(piecesCut_, 16));
  auto at = std::find_if(found.begin(), found.end(), [&](const Boundary& b) {
    return static_cast<size_t>(b.keyboxesBefore - pendingKeyboxes_) >= wanted || b.offset >= kPieceBytes;
  });
  if (at == found.end() && (eof_ || shortPiece)) {
    // Read to its end: what follows the last cut is the one parser's, on
    // this thread, so every keybox but the last goes to the parsers (a
    // file of a hundred keyboxes would otherwise leave up to a piece's
    // worth to this thread).
    at = found.end();
    for (auto b = found.begin(); b != found.end(); ++b)
      if (b->keyboxesBefore > pendingKeyboxes_) at = b;
  }
  if (at == found.end()) return false;
  const Boundary boundary = *at;
  // Everything that allocates comes before anything changes.
  auto piece = std::make_unique<Piece>();
  owner_.takeBytes(&piece->bytes);
  piece->bytes.assign(pending_, 0, boundary.offset);
  piece->offset = pendingOffset_;
  piece->start.keyboxIndex = static_cast<int32_t>(std::min<int64_t>(pendingKeyboxes_, INT32_MAX - 1)) - 1;
  if (pendingOffset_ != 0) piece->start.rootName = scan_.rootName();
  piece->rootName = scan_.rootName();
  piece->keyboxes = boundary.keyboxesBefore - pendingKeyboxes_;
  piece->dataFile = dataFile_;
  piece->guess.selection = selection_;
  piece->guess.keynum = keynum_;
  piece->pool = owner_.pool_.get();
  Piece* cutPiece = piece.get();
  pieces_.push_back(std::move(piece));
  ++piecesCut_;
  pending_.erase(0, boundary.offset);
  scan_.rebase(boundary.offset);
  pendingOffset_ += boundary.offset;
  pendingKeyboxes_ = boundary.keyboxesBefore;
  // Should the queue have no room, the piece stays unparsed, and the one
  // parser reads from it.
  owner_.dispatch(cutPiece);
  return true;
}

bool SplitRead::handOn(Piece& piece) {
  if (!piece.end.ok || piece.start.keyboxIndex != keyboxIndex_) return false;
  const CarryTrace& trace = piece.end.trace;
  const bool guessedWrong = (trace.keyLooked && piece.guess.selection.key != selection_.key) ||
                            (trace.indexLooked && piece.guess.selection.certificateIndex != selection_.certificateIndex);
  if (guessedWrong) {
    piece.guess.selection = selection_;
    piece.guess.keynum = keynum_;
    piece.parse();
    if (!piece.end.ok) return false;
    ++owner_.stats_.piecesReparsed;
  }
  ++owner_.stats_.piecesHandedOn;
  const CarryTrace& used = piece.end.trace;
  for (size_t i = 0; i < piece.values.size(); ++i) {
    ParsedKeybox* value = piece.values[i];
    moveValue(current_, value, i < used.valuesBeforeKeynum ? keynum_ : value->declared);
    piece.pool->give(value);
    piece.values[i] = nullptr;
    ParsedKeybox* done = std::exchange(current_, nullptr);
    sink_.keyboxRead(done);
    current_ = sink_.emptyKeybox();
  }
  piece.values.clear();
  current_->before.add(piece.leftover->before);
  piece.pool->give(piece.leftover);
  piece.leftover = nullptr;
  if (used.keySet || used.keyLooked) selection_.key = piece.outSelection.key;
  if (used.indexSet || used.indexLooked) selection_.certificateIndex = piece.outSelection.certificateIndex;
  if (used.keynumSet) keynum_ = piece.outKeynum;
  keyboxIndex_ = piece.end.keyboxIndex;
  lines_ += piece.lines;
  return true;
}

FeedResult SplitRead::feedRest(void* context, XML_Parser parser, XmlLimits& limits, int64_t* fed, int* readErrno) {
  SplitRead& read = *static_cast<SplitRead*>(context);
  std::vector<char>& block = read.buffer_;
  block.resize(std::max<size_t>(read.chunk_, read.headSize_));  // the head is one feed
  // The bytes already read, from where the one parser begins, in the one
  // parser's chunks: from the pieces left, then the uncut ones.
  size_t pieceIndex = read.restPiece_;
  size_t within = 0;
  uint64_t pos = read.restFrom_;
  const uint64_t finalStart = read.eof_ ? read.readEnd_ - read.lastGot_ : read.readEnd_;
  while (pos < read.readEnd_) {
    const uint64_t end = std::min(read.readEnd_, read.chunkEnd(pos));
    size_t filled = 0;
    while (filled < end - pos) {
      const std::string& from = pieceIndex < read.pieces_.size() ? read.pieces_[pieceIndex]->bytes : read.pending_;
      const size_t take = std::min<size_t>(from.size() - within, end - pos - filled);
      std::memcpy(block.data() + filled, from.data() + within, take);
      filled += take;
      within += take;
      if (within == from.size() && pieceIndex < read.pieces_.size()) {
        ++pieceIndex;
        within = 0;
      }
    }
    const bool last = read.eof_ && pos >= finalStart;
    if (XML_Parse(parser, block.data(), static_cast<int>(filled), last) == XML_STATUS_ERROR) return FeedResult::kXmlError;
    *fed += static_cast<int64_t>(filled);
    if (!limits.afterChunk(*fed)) return FeedResult::kXmlError;
    pos = end;
  }
  if (read.eof_) {
    if (read.lastGot_ > 0) return FeedResult::kDone;
    if (XML_Parse(parser, block.data(), 0, XML_TRUE) == XML_STATUS_ERROR) return FeedResult::kXmlError;
    return limits.afterChunk(*fed) ? FeedResult::kDone : FeedResult::kXmlError;
  }
  if (read.readError_) {
    *readErrno = read.readErrno_;
    return FeedResult::kReadError;
  }
  // The rest of the file, as the one parser reads it.
  for (;;) {
    errno = 0;
    const size_t got = std::fread(block.data(), 1, read.chunk_, read.file_);
    if (std::ferror(read.file_)) {
      *readErrno = errno != 0 ? errno : EIO;
      return FeedResult::kReadError;
    }
    const bool last = got < read.chunk_;
    if (XML_Parse(parser, block.data(), static_cast<int>(got), last) == XML_STATUS_ERROR) return FeedResult::kXmlError;
    *fed += static_cast<int64_t>(got);
    if (!limits.afterChunk(*fed)) return FeedResult::kXmlError;
    if (last) return FeedResult::kDone;
  }
}

int32_t SplitRead::readRest(uint64_t from, size_t firstPiece, KeyboxReadResult* result) {
  // The pieces after it may still be parsing: none is looked at again.
  for (size_t i = firstPiece; i < pieces_.size(); ++i) owner_.awaitOrCancel(pieces_[i].get(), true);
  // A chunk asked for is part of what the one parser reads next.
  endStreamChunks();
  restFrom_ = from;
  restPiece_ = firstPiece;
  if (from == 0) ++owner_.stats_.readsToTheEnd;
  ReadStart start;
  start.keyboxIndex = keyboxIndex_;
  if (from != 0) start.rootName = scan_.rootName();
  start.lineOffset = static_cast<unsigned long>(lines_);
  state_.selection = selection_;
  state_.keynum = keynum_;
  ParsedKeybox* current = current_;
  current_ = nullptr;
  DocumentReader reader(state_, dataFile_, sink_, current);
  return reader.readFrom(start, &SplitRead::feedRest, this, result);
}

void SplitRead::fill() {
  try {
    while (pieces_.size() < ahead_) {
      if (cut()) continue;
      if (pending_.size() > kMaxUncutBytes) uncut_ = true;
      if (!mayRead()) break;
      if (!chunks_) {
        readChunk();
      } else if (!takeStreamChunk(false)) {
        // Nothing more of the stream yet: what has come is cut now, however
        // few keyboxes it holds, so that none of it waits for more bytes.
        cut(true);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // No room to read ahead: the one parser reads what is left, with
    // the memory it needs, as it would have.
    uncut_ = true;
  }
}

int32_t SplitRead::run(KeyboxReadResult* result, const NextDataFile* next) {
  selection_ = state_.selection;
  keynum_ = state_.keynum;
  current_ = sink_.emptyKeybox();
  for (;;) {
    fill();
    if (next != nullptr && eof_ && pieces_.size() < ahead_) {
      // Everything of this file is cut: the parsers may go on to the next
      // file's first pieces as soon as this one's are done.
      owner_.readAhead(state_, sink_, *next);
      next = nullptr;
    }
    const bool streamGoesOn = chunks_ && mayRead();
    if (pieces_.empty()) {
      if (!streamGoesOn) break;
      try {
        takeStreamChunk(true);
      } catch (const std::bad_alloc&) {
        uncut_ = true;  // the one parser reads on from the uncut bytes
      }
      continue;
    }
    Piece& piece = *pieces_.front();
    // A piece parsed is handed on at once, whenever the stream's next
    // bytes come; a chunk that comes first is cut meanwhile.
    if (streamGoesOn && !awaitPieceOrChunk(&piece)) continue;
    owner_.awaitOrCancel(&piece, false);
    if (!handOn(piece)) return readRest(piece.offset, 0, result);
    // Its bytes are no longer needed: the one parser would begin after it.
    owner_.giveBytes(&piece.bytes);
    dropReadPages(piece.offset);
    pieces_.pop_front();
  }
  return readRest(pendingOffset_, pieces_.size(), result);
}

}  // namespace qx
