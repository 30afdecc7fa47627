#include "keybox/split_reader.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "keybox/boundary_scan.h"
#include "keybox/document_reader.h"
#include "keybox/expat_parser.h"

namespace qx {

namespace {

constexpr size_t kMaxChunkBytes = size_t{1} << 30;  // as the one parser's feed
/// A piece is cut at the first boundary past this many bytes even when it
/// holds fewer keyboxes than a piece should.
constexpr size_t kPieceBytes = size_t{1} << 20;
/// Bytes read past the last cut with no boundary in them: beyond this, the
/// rest of the document is read by one parser, whose memory does not grow.
constexpr size_t kMaxUncutBytes = size_t{4} << 20;
/// Keyboxes one piece may hand on (nested Keybox elements included) before
/// its read is given up and the one parser reads it.
constexpr size_t kMaxPieceValues = 4096;

/// The parts of one key block a read writes; the rest of a clear value stays 0.
void copyBlock(KeyBlock* to, const KeyBlock& from) {
  to->algorithm = from.algorithm;
  to->privateKeyFormat = from.privateKeyFormat;
  to->privateKeyLen = from.privateKeyLen;
  std::memcpy(to->privateKeyPem, from.privateKeyPem, std::min<size_t>(from.privateKeyLen, kPemTextSize));
  to->numberOfCertificates = from.numberOfCertificates;
  for (size_t i = 0; i < kCertSlotsPerKey; ++i) {
    const PemCertSlot& slot = from.certificates[i];
    to->certificates[i].format = slot.format;
    to->certificates[i].len = slot.len;
    std::memcpy(to->certificates[i].pem, slot.pem, std::min<size_t>(slot.len, kPemTextSize));
  }
}

/// Moves what a read put into `from` into the clear value `to`, which the
/// sink gave: the record by the bytes a read writes (PEM text is written
/// from its first byte only, so a clear value differs from a filled one
/// nowhere else), the notes by swapping, the messages after those `to` has.
void moveValue(ParsedKeybox* to, ParsedKeybox* from, int32_t declared) {
  std::memcpy(to->record.deviceID, from->record.deviceID, kDeviceIdSize);
  copyBlock(&to->record.ecdsaKey, from->record.ecdsaKey);
  copyBlock(&to->record.rsaKey, from->record.rsaKey);
  to->notes.deviceId.swap(from->notes.deviceId);
  to->notes.refusal.swap(from->notes.refusal);
  to->notes.warnings.swap(from->notes.warnings);
  to->dataFile = from->dataFile;
  to->index = from->index;
  to->declared = declared;
  to->before.add(from->before);
}

/// Overwrites every byte a string has held (the document's text holds private
/// keys) and empties it; its capacity stays.
void wipe(std::string* bytes) {
  bytes->resize(bytes->capacity());
  OPENSSL_cleanse(bytes->data(), bytes->size());
  bytes->clear();
}

/// Line breaks as expat counts them: a line feed, a carriage return, and a
/// carriage return with a line feed after it, each one.
uint64_t lineBreaks(const char* data, size_t size) {
  uint64_t feeds = 0, returns = 0, pairs = 0;
  for (size_t i = 0; i < size; ++i) {
    feeds += data[i] == '\n';
    returns += data[i] == '\r';
  }
  if (returns == 0) return feeds;
  for (size_t i = 0; i + 1 < size; ++i) pairs += data[i] == '\r' && data[i + 1] == '\n';
  return feeds + returns - pairs;
}

}  // namespace

/// Values for the pieces' reads, reused from piece to piece: the calling
/// thread gives them back once it has moved them on.
class SplitReader::ValuePool {
 public:
  /// A value as clear as initElm leaves it, its messages none.
  ParsedKeybox* take() {
    ParsedKeybox* value = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        value = free_.back();
        free_.pop_back();
      } else {
        owned_.push_back(std::make_unique<ParsedKeybox>());
        return owned_.back().get();
      }
    }
    initElm(value);
    value->before.clear();
    return value;
  }
  void give(ParsedKeybox* value) {
    if (value == nullptr) return;
    // Its private keys have been moved on or are dropped: no copy stays.
    for (KeyBlock* block : {&value->record.ecdsaKey, &value->record.rsaKey}) {
      OPENSSL_cleanse(block->privateKeyPem, std::min<size_t>(block->privateKeyLen, kPemTextSize));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(value);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ParsedKeybox>> owned_;
  std::vector<ParsedKeybox*> free_;
};

/// One piece of a document: its bytes, what its read assumes and what it
/// handed on.
struct SplitReader::Piece {
  std::string bytes;
  uint64_t offset = 0;        // of its first byte in the document
  ReadStart start;            // the root's name empty for the piece at the document's start
  std::string rootName;       // to close the piece with
  int64_t keyboxes = 0;       // Keybox start tags in it, as the scan counted them
  uint32_t dataFile = 0;
  ReaderState guess;          // the carried state assumed
  ValuePool* pool = nullptr;

  // From its read.
  std::vector<ParsedKeybox*> values;
  ParsedKeybox* leftover = nullptr;
  PieceEnd end;
  KeySelection outSelection;  // the carried state at its end
  int32_t outKeynum = 0;
  uint64_t lines = 0;         // line breaks in it
  enum class State : uint8_t { kIdle, kQueued, kRunning, kParsed };
  State state = State::kIdle;  // under the reader's lock

  /// The read of the piece, on whichever thread; never throws.
  void parse();
  /// Gives every value back to the pool.
  void release();
};

namespace {

/// The sink of a piece's read: values from the pool, kept in order; past
/// kMaxPieceValues one spare value takes the rest and the piece is given up.
class PieceSink final : public KeyboxSink {
 public:
  PieceSink(SplitReader::Piece& piece, ParsedKeybox* (*take)(void*), void* pool)
      : piece_(piece), take_(take), pool_(pool) {}
  ~PieceSink() {
    if (spare_) wipePrivateKeys(&spare_->record);
  }
  PieceSink(const PieceSink&) = delete;
  PieceSink& operator=(const PieceSink&) = delete;
  bool overflowed() const { return overflowed_; }

  ParsedKeybox* emptyKeybox() override {
    if (piece_.values.size() >= kMaxPieceValues) {
      overflowed_ = true;
      if (!spare_) spare_ = std::make_unique<ParsedKeybox>();
      initElm(spare_.get());
      spare_->before.clear();
      return spare_.get();
    }
    return take_(pool_);
  }
  void keyboxRead(ParsedKeybox* keybox) override {
    if (keybox != spare_.get()) piece_.values.push_back(keybox);
  }
  void readEnded(ParsedKeybox* leftover) override {
    piece_.leftover = leftover != spare_.get() ? leftover : nullptr;
  }

 private:
  SplitReader::Piece& piece_;
  std::unique_ptr<ParsedKeybox> spare_;  // past the values a piece may hand on
  ParsedKeybox* (*take_)(void*);
  void* pool_;
  bool overflowed_ = false;
};

}  // namespace

void SplitReader::Piece::release() {
  for (ParsedKeybox* value : values) pool->give(value);
  values.clear();
  pool->give(leftover);
  leftover = nullptr;
}

void SplitReader::Piece::parse() {
  release();
  end = PieceEnd();
  try {
    ReaderState carry = guess;
    PieceSink sink(*this, [](void* p) { return static_cast<ValuePool*>(p)->take(); }, pool);
    values.reserve(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(keyboxes, 0)), kMaxPieceValues));
    DocumentReader reader(carry, dataFile, sink);
    reader.readPiece(start, rootName, bytes.data(), bytes.size(), &end);
    outSelection = carry.selection;
    outKeynum = carry.keynum;
    if (sink.overflowed() || leftover == nullptr || end.keyboxIndex - start.keyboxIndex != keyboxes) end.ok = false;
  } catch (...) {
    end.ok = false;  // memory ran out: the one parser reads it, and meets what it meets
  }
  lines = lineBreaks(bytes.data(), bytes.size());
}

/// One read of one data file by a SplitReader, on the calling thread.
class SplitRead {
 public:
  SplitRead(SplitReader& owner, ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
            const std::string* head)
      : owner_(owner), state_(state), file_(file), dataFile_(dataFile), sink_(sink),
        chunk_(std::clamp<size_t>(state.chunkSize, 1, kMaxChunkBytes)),
        headSize_(head != nullptr ? head->size() : 0) {
    if (head != nullptr) pending_ = *head;
    readEnd_ = headSize_;
    ahead_ = owner.options_.piecesAhead != 0 ? owner.options_.piecesAhead : 2 * owner.threads();
    perPiece_ = std::max<size_t>(owner.options_.keyboxesPerPiece, 1);
    if (!pending_.empty()) scan_.scan(pending_.data(), pending_.size());
  }
  ~SplitRead() {
    for (auto& piece : pieces_) {
      owner_.awaitOrCancel(piece.get(), true);
      piece->release();
      owner_.giveBytes(&piece->bytes);
    }
    wipe(&pending_);
    OPENSSL_cleanse(buffer_.data(), buffer_.size());
  }
  SplitRead(const SplitRead&) = delete;
  SplitRead& operator=(const SplitRead&) = delete;

  /// Reads, cuts and queues the first pieces, with no call to the sink:
  /// the file is read ahead of its turn.
  void begin() {
    selection_ = state_.selection;  // a guess: the read before may change it
    keynum_ = state_.keynum;
    fill();
  }
  /// Whether this is the read begun ahead for these arguments.
  bool isFor(const ReaderState& state, std::FILE* file, uint32_t dataFile, const KeyboxSink& sink) const {
    return &state == &state_ && file == file_ && dataFile == dataFile_ && &sink == &sink_;
  }
  /// The read, to its end; with next, the next file is begun once this one
  /// is read to its end.
  int32_t run(KeyboxReadResult* result, const NextDataFile* next);

 private:
  using Piece = SplitReader::Piece;

  /// Reads and cuts until the pieces ahead are cut or nothing more can be.
  void fill();
  bool mayRead() const {
    return !eof_ && !readError_ && !uncut_ && scan_.state() == BoundaryScan::State::kGoing;
  }
  /// Reads one chunk as the one parser would, and scans it.
  void readChunk();
  /// Cuts the next piece from what has been read, if a boundary allows it.
  bool cut();
  /// Hands the next piece's keyboxes to the sink; false when the one parser
  /// must read from its start.
  bool handOn(Piece& piece);
  /// The one parser from start (a piece's or the uncut bytes') to the end.
  int32_t readRest(uint64_t from, size_t firstPiece, KeyboxReadResult* result);
  static FeedResult feedRest(void* context, XML_Parser parser, XmlLimits& limits, int64_t* fed, int* readErrno);
  /// The end of the one parser's chunk that holds offset.
  uint64_t chunkEnd(uint64_t offset) const {
    if (offset < headSize_) return headSize_;
    return headSize_ + ((offset - headSize_) / chunk_ + 1) * chunk_;
  }

  SplitReader& owner_;
  ReaderState& state_;
  std::FILE* file_;
  uint32_t dataFile_;
  KeyboxSink& sink_;
  size_t chunk_;
  uint64_t headSize_;
  size_t ahead_ = 0;
  size_t perPiece_ = 1;
  size_t piecesCut_ = 0;

  // The bytes read and not yet cut into a piece, and how the reading stands.
  std::string pending_;
  uint64_t pendingOffset_ = 0;
  int64_t pendingKeyboxes_ = 0;  // Keybox start tags before pending_
  uint64_t readEnd_ = 0;         // every byte before it has been read
  bool eof_ = false;
  size_t lastGot_ = 0;           // bytes of the last chunk read, once eof_
  bool readError_ = false;
  int readErrno_ = 0;
  bool uncut_ = false;           // too many bytes without a boundary
  BoundaryScan scan_;
  std::vector<char> buffer_;

  std::deque<std::unique_ptr<Piece>> pieces_;  // cut, not yet handed on, in order

  // The carried state as the one parser would have it at the next piece.
  KeySelection selection_;
  int32_t keynum_ = 0;
  int32_t keyboxIndex_ = -1;
  uint64_t lines_ = 0;
  ParsedKeybox* current_ = nullptr;  // the sink's value, filled next

  // For feedRest: where the one parser begins.
  uint64_t restFrom_ = 0;
  size_t restPiece_ = 0;
};

void SplitRead::readChunk() {
  buffer_.resize(chunk_);
  // Room first: once read, a chunk must not be lost to memory running out.
  pending_.reserve(pending_.size() + chunk_);
  errno = 0;
  const size_t got = std::fread(buffer_.data(), 1, chunk_, file_);
  if (std::ferror(file_)) {
    readError_ = true;
    readErrno_ = errno != 0 ? errno : EIO;
    return;
  }
  pending_.append(buffer_.data(), got);
  readEnd_ += got;
  if (got < chunk_) {
    eof_ = true;
    lastGot_ = got;
  }
  scan_.scan(pending_.data(), pending_.size());
}

bool SplitRead::cut() {
  const std::vector<Boundary>& found = scan_.boundaries();
  if (scan_.state() == BoundaryScan::State::kWhole) return false;
  // The first pieces are small, so that the parsers have work at once (a
  // data file of a few keyboxes is parsed in pieces too); then they grow.
  const size_t wanted = std::min(perPiece_, size_t{1} << std::min<size_t>(piecesCut_, 16));
  auto at = std::find_if(found.begin(), found.end(), [&](const Boundary& b) {
    return static_cast<size_t>(b.keyboxesBefore - pendingKeyboxes_) >= wanted || b.offset >= kPieceBytes;
  });
  if (at == found.end() && eof_) {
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
      readChunk();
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
    if (pieces_.empty()) break;
    Piece& piece = *pieces_.front();
    owner_.awaitOrCancel(&piece, false);
    if (!handOn(piece)) return readRest(piece.offset, 0, result);
    // Its bytes are no longer needed: the one parser would begin after it.
    owner_.giveBytes(&piece.bytes);
    pieces_.pop_front();
  }
  return readRest(pendingOffset_, pieces_.size(), result);
}

// ---- The reader and its threads ------------------------------------------------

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
    upcoming_ = std::make_unique<SplitRead>(*this, state, file, next.dataFile, sink, nullptr);
    upcoming_->begin();
    ++stats_.readsBegunAhead;
  } catch (const std::bad_alloc&) {
    upcoming_.reset();  // read in its turn, from its start
  }
}

int32_t SplitReader::read(ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
                          KeyboxReadResult* result, const std::string* head, const NextDataFile* next) {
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
      read = std::make_unique<SplitRead>(*this, state, file, dataFile, sink, head);
    } catch (const std::bad_alloc&) {
      return parseKeyboxData(state, file, dataFile, sink, result, head);  // which reads the same
    }
  }
  *result = KeyboxReadResult();
  state.keynum = 0;
  return read->run(result, next);
}

}  // namespace qx
