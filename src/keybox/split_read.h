// One read of one data file by a SplitReader: the calling thread's part.
#ifndef QX_KEYBOX_SPLIT_READ_H_
#define QX_KEYBOX_SPLIT_READ_H_

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "keybox/boundary_scan.h"
#include "keybox/expat_parser.h"
#include "keybox/split_piece.h"
#include "keybox/stream_chunks.h"

namespace qx {

/// One read of one data file by a SplitReader, on the calling thread.
class SplitRead {
 public:
  SplitRead(SplitReader& owner, ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink,
            const std::string* head, int fd = -1)
      : owner_(owner), state_(state), file_(file), fd_(fd >= 0 ? fd : fileno(file)), dataFile_(dataFile), sink_(sink),
        chunk_(std::clamp<size_t>(state.chunkSize, 1, kMaxChunkBytes)),
        headSize_(head != nullptr ? head->size() : 0) {
    if (head != nullptr) pending_ = *head;
    readEnd_ = headSize_;
    ahead_ = owner.options_.piecesAhead != 0 ? owner.options_.piecesAhead : 2 * owner.threads();
    perPiece_ = std::max<size_t>(owner.options_.keyboxesPerPiece, 1);
    if (!pending_.empty()) scan_.scan(pending_.data(), pending_.size());
    startStreamChunks();
  }
  ~SplitRead() {
    chunks_.reset();  // a read under way ends first: its chunk is wiped with it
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
  /// Takes in what a chunk's read brought (got bytes, or a read error);
  /// room for it in pending_ was made before it was read, so it allocates
  /// nothing. True when bytes were added (to be scanned).
  bool appendChunk(const char* data, size_t got, bool failed, int error);
  /// For a stream: reads on a thread of its own (chunks_), unless none can
  /// be started (then every read is on this thread, as for a file). For a
  /// large regular file: its pages dropped behind the read (dropBehind_).
  void startStreamChunks();
  /// For a large regular file: drops the page cache's copy of what lies
  /// before offset (handed on, never read again), a few MiB at a time.
  void dropReadPages(uint64_t before);
  static constexpr uint64_t kDropStepBytes = uint64_t{8} << 20;
  /// For a stream read on its own thread: takes in the chunk that is there
  /// (true), or asks for the next one (false). With wait, waits for it.
  bool takeStreamChunk(bool wait);
  /// For a stream read on its own thread: waits until piece is parsed or
  /// the next chunk is there; true when the piece can be handed on.
  bool awaitPieceOrChunk(Piece* piece);
  /// For a stream read on its own thread: waits for a chunk asked for and
  /// takes it in, then stops the thread; the one parser reads on from here.
  void endStreamChunks();
  /// Cuts the next piece from what has been read, if a boundary allows it.
  /// shortPiece: at the last boundary read even when the piece would hold
  /// fewer keyboxes than it should (the rest of a stream may be long coming).
  bool cut(bool shortPiece = false);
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
  int fd_;  // the descriptor file_ reads, or -1 when it has none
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
  std::unique_ptr<StreamChunks> chunks_;  // a stream's reads, when on a thread of their own
  bool dropBehind_ = false;  // a large regular file: its pages are dropped behind the read
  uint64_t dropped_ = 0;     // pages before this offset have been dropped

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

}  // namespace qx

#endif  // QX_KEYBOX_SPLIT_READ_H_
