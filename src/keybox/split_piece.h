// The pieces a split read cuts a document into, their values and their
// parse: what the calling thread and the parser threads share.
#ifndef QX_KEYBOX_SPLIT_PIECE_H_
#define QX_KEYBOX_SPLIT_PIECE_H_

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keybox/document_reader.h"
#include "keybox/split_reader.h"

namespace qx {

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

/// Moves what a read put into `from` into the clear value `to`, which the
/// sink gave; see split_piece.cpp.
void moveValue(ParsedKeybox* to, ParsedKeybox* from, int32_t declared);

/// Overwrites every byte a string has held (the document's text holds private
/// keys) and empties it; its capacity stays.
void wipe(std::string* bytes);

}  // namespace qx

#endif  // QX_KEYBOX_SPLIT_PIECE_H_
