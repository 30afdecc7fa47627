#include "keybox/split_piece.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace qx {

namespace {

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

}  // namespace qx
