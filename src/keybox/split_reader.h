// The full read of a data file on several threads, as one parser reads it.
#ifndef QX_KEYBOX_SPLIT_READER_H_
#define QX_KEYBOX_SPLIT_READER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keybox/reader.h"
#include "keybox/record.h"

namespace qx {

/// How a SplitReader cuts and how far it reads ahead.
struct SplitOptions {
  int parsers = 2;                 // threads that parse pieces; 0: every read is one parser's
  size_t keyboxesPerPiece = 16;    // a piece is cut once it holds this many Keybox start tags (the first ones fewer)
  size_t piecesAhead = 0;          // pieces parsed or waiting at once; 0: two per parser
};

/// What a SplitReader's reads did, over all of them: for tests and benches.
struct SplitStats {
  uint64_t piecesHandedOn = 0;  // pieces whose keyboxes came from the parser threads
  uint64_t piecesReparsed = 0;  // of those, parsed again with the real carried state
  uint64_t readsToTheEnd = 0;   // reads whose rest one parser read from the document's start
  uint64_t readsBegunAhead = 0;      // next data files opened and cut before their read
  uint64_t readsGoneOnFromAhead = 0;  // reads that went on from what was begun ahead
};

class SplitRead;

/// The data file after the one a read is given, which the read may open and
/// begin cutting once its own file is read to its end: the parser threads
/// then have its first pieces while the read's last ones are handed on and
/// its last keybox is read, so that a run of many small files keeps them
/// as busy as one large file does. Nothing of it reaches the sink before
/// its own read; a file that cannot be opened or read is then said as ever.
struct NextDataFile {
  uint32_t dataFile = 0;
  /// Opens the file at its start, or gives null when it is not to be read
  /// ahead. The caller owns what it gives, and passes it to the next read.
  std::function<std::FILE*()> open;
  /// The descriptor the opened file reads, where its FILE hides it (one
  /// that passes the bytes through something on the way); null: fileno's.
  std::function<int()> descriptor;
};

/// Reads data files as parseKeyboxData does, with the same calls to the
/// sink in the same order, the same values, messages, result and errors,
/// but parses most of each document on its own threads.
///
/// The calling thread reads the file in the one parser's chunks, finds with
/// a BoundaryScan where it may be cut (before a Keybox start tag that is a
/// child of the root) and hands pieces of a dozen or so keyboxes to the
/// parser threads (the first pieces of one, two, four...). Each piece is parsed behind a start tag of the root's
/// name, with the carried state guessed; the calling thread then takes the
/// pieces back in order and hands their keyboxes to the sink, once it knows
/// the state each really began with. A piece whose keyboxes looked at a part
/// of the carried state that the guess got wrong is parsed again with the
/// real one. Whatever a piece cannot show to be what the one parser does (a
/// piece that does not parse whole, a document type, another encoding, a
/// token too large, the document's end, a read error) is read from that
/// piece's start to the document's end by one parser behind the root's tag,
/// fed in the one parser's chunks and with its line numbers, which is what
/// the one parser would have done from there. Memory stays within the
/// pieces ahead: a few MiB of document and a few hundred values.
///
/// One thing a parser begun at a piece cannot know is how full the one
/// parser's buffer was: expat puts off a partial token until twice as many
/// bytes are there, or until its buffer is full. That shows only where a read
/// error cuts the document short inside a token longer than a chunk (64 KiB
/// in a run): the one parser may have taken a little more or less of it.
///
/// One object serves the data files of a run in turn, from one thread.
class SplitReader {
 public:
  explicit SplitReader(const SplitOptions& options);
  ~SplitReader();
  SplitReader(const SplitReader&) = delete;
  SplitReader& operator=(const SplitReader&) = delete;

  /// Parser threads running: 0 when none could be started, and every read
  /// is then the one parser's on the calling thread.
  size_t threads() const { return threads_.size(); }
  const SplitStats& stats() const { return stats_; }

  /// What parseKeyboxData does with the same arguments. With next, the
  /// file after this one may be opened and its first pieces cut before this
  /// read returns; the read of that file (the same FILE, data file, state
  /// and sink) then goes on from them, and any other read drops them.
  /// fd: the descriptor file reads, where the FILE hides it (-1: fileno's),
  /// so that a stream is known as one and a large file's pages dropped.
  int32_t read(ReaderState& state, std::FILE* file, uint32_t dataFile, KeyboxSink& sink, KeyboxReadResult* result,
               const std::string* head = nullptr, const NextDataFile* next = nullptr, int fd = -1);

  struct Piece;

 private:
  friend class SplitRead;
  class ValuePool;

  /// Opens next and cuts its first pieces, for the read that follows.
  void readAhead(ReaderState& state, KeyboxSink& sink, const NextDataFile& next);
  /// Queues a piece for a parser thread.
  void dispatch(Piece* piece);
  /// Waits until piece is parsed, or takes it back from the queue when it
  /// has not begun (then it stays unparsed); true when it was parsed.
  bool awaitOrCancel(Piece* piece, bool cancel);
  void parserLoop();
  /// The calling thread's buffers for pieces' bytes, reused from piece to
  /// piece (no allocation and page faults per piece) and wiped at the end.
  void takeBytes(std::string* bytes);
  void giveBytes(std::string* bytes);

  SplitOptions options_;
  SplitStats stats_;
  std::unique_ptr<ValuePool> pool_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable parsed_;
  std::deque<Piece*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::string> spareBytes_;
  std::unique_ptr<SplitRead> upcoming_;  // the next data file's read, begun ahead
};

}  // namespace qx

#endif  // QX_KEYBOX_SPLIT_READER_H_
