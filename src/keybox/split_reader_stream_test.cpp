// The split reader on streams and pieces: what has come is handed on, a file
// begun ahead and read out of turn, and where pieces may be cut.
#include "keybox/split_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keybox/boundary_scan.h"
#include "testutil.h"
#include "keybox/split_reader_test_support.h"

namespace qx {
namespace {

using namespace test;

/// A RecordingSink that tells another thread how many keyboxes it has.
class CountingSink : public RecordingSink {
 public:
  void keyboxRead(ParsedKeybox* keybox) override {
    RecordingSink::keyboxRead(keybox);
    std::lock_guard<std::mutex> lock(mutex);
    ++read;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int read = 0;
};

// A stream hands on what has come: the keyboxes whose bytes are there reach
// the sink while the writer has yet to send the rest, at whatever pieces
// ahead. (That it reads as the one parser does, the tables above show: a
// file with no descriptor is read as a stream.)
TEST(SplitReader, AStreamHandsOnWhatHasCome) {
  const std::string xml = document(keyboxes(3) + keybox("late"));
  // The first three keyboxes, the next one's start tag, and enough after it
  // that the chunks read hold the tag (a chunk's read waits for it whole).
  const size_t split = xml.find("<Keybox DeviceID=\"late\"") + 200;
  const std::string head = xml.substr(0, 100);  // as the count's pre-scan of a stream leaves it
  for (size_t ahead : {size_t{0}, size_t{2}, size_t{16}}) {
    SCOPED_TRACE("pieces ahead " + std::to_string(ahead));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FilePtr in(fdopen(fds[0], "r"), &std::fclose);
    ASSERT_TRUE(in);
    SplitReader reader({.parsers = 3, .keyboxesPerPiece = 16, .piecesAhead = ahead});
    ReaderState state = carriedIn();
    state.chunkSize = 64;
    CountingSink sink;
    bool handedOnEarly = false;
    std::thread writer([&] {
      EXPECT_EQ(write(fds[1], xml.data() + head.size(), split - head.size()), static_cast<ssize_t>(split - head.size()));
      {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // Bounded, so that a reader that waits for more fails instead of hanging.
        handedOnEarly = sink.changed.wait_for(lock, std::chrono::seconds(20), [&] { return sink.read == 3; });
      }
      EXPECT_EQ(write(fds[1], xml.data() + split, xml.size() - split), static_cast<ssize_t>(xml.size() - split));
      close(fds[1]);
    });
    KeyboxReadResult result;
    reader.read(state, in.get(), 4, sink, &result, &head);
    writer.join();
    EXPECT_TRUE(handedOnEarly);
    EXPECT_EQ(sink.read, 4);
    EXPECT_EQ(result.found, 4);
  }
}

TEST(SplitReader, DropsAFileBegunAheadThatIsReadOutOfTurn) {
  // Begun ahead as the next file, then read after another: each is read as
  // one parser reads it in that order.
  const std::vector<FailingFile> files = {{document(keyboxes(6, "a-")), SIZE_MAX},
                                          {document(keyboxes(5, "b-")), SIZE_MAX},
                                          {document(keyboxes(4, "c-")), SIZE_MAX}};
  Seen one, split;
  SplitReader reader({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 0});
  OpenFiles forSplit(files), forOne(files);
  const std::vector<FilePtr>& open = forSplit.open;
  // One parser: a, c, b.
  for (size_t i : {0, 2, 1}) one.result = parseKeyboxData(one.state, forOne.open[i].get(), 4, one.sink, &one.read);
  // Split: a with b as its next, then c, then b.
  const NextDataFile next{.dataFile = 4, .open = [&open] { return open[1].get(); }, .descriptor = nullptr};
  reader.read(split.state, open[0].get(), 4, split.sink, &split.read, nullptr, &next);
  EXPECT_EQ(reader.stats().readsBegunAhead, 1u);
  reader.read(split.state, open[2].get(), 4, split.sink, &split.read);
  split.result = reader.read(split.state, open[1].get(), 4, split.sink, &split.read);
  expectSame(one, split);
  EXPECT_EQ(reader.stats().readsGoneOnFromAhead, 0u);
}

TEST(SplitReader, ParsesPiecesOnlyWhereItCanPlaceATag) {
  // What reaches the parser threads: pieces of a plain document, none of
  // one with a document type or another encoding.
  struct Row {
    const char* name;
    std::string xml;
    bool split;
  };
  const Row rows[] = {
      {"plain", document(keyboxes(6)), true},
      {"doctype", document(keyboxes(6), "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyboxFile>\n"), false},
      {"latin1", document(keyboxes(6), "<?xml version='1.0' encoding='ISO-8859-1'?>\n"), false},
      {"utf8", document(keyboxes(6), "<?xml version='1.0' encoding = 'utf-8'?>\n"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BoundaryScan scan;
    scan.scan(row.xml.data(), row.xml.size());
    if (row.split) {
      EXPECT_EQ(scan.rootName(), "KeyboxFile");
      ASSERT_EQ(scan.boundaries().size(), 5u);  // every Keybox child but the first
      EXPECT_EQ(scan.boundaries()[0].keyboxesBefore, 1);
      EXPECT_EQ(row.xml.compare(scan.boundaries()[0].offset, 7, "<Keybox"), 0);
    }
    SplitReader reader({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 0});
    ReaderState state;
    RecordingSink sink;
    KeyboxReadResult read;
    FilePtr file = fileWith(row.xml);
    reader.read(state, file.get(), 0, sink, &read);
    EXPECT_FALSE(read.dataFileError);
    EXPECT_EQ(sink.values.size(), 7u);  // and the value the read ends with
    EXPECT_EQ(reader.stats().piecesHandedOn, row.split ? 5u : 0u);  // the last keybox is the rest's
    EXPECT_EQ(reader.stats().readsToTheEnd, row.split ? 0u : 1u);
  }
}

TEST(BoundaryScan, WaitsForATokenCutByTheEndOfTheBytes) {
  const std::string xml = document(keyboxes(2) + "<!-- <Keybox> -->" + "<N a='>'/>" + keyboxes(2));
  BoundaryScan whole;
  whole.scan(xml.data(), xml.size());
  BoundaryScan byteByByte;
  for (size_t n = 1; n <= xml.size(); ++n) byteByByte.scan(xml.data(), n);
  ASSERT_EQ(byteByByte.boundaries().size(), whole.boundaries().size());
  for (size_t i = 0; i < whole.boundaries().size(); ++i) {
    EXPECT_EQ(byteByByte.boundaries()[i].offset, whole.boundaries()[i].offset);
    EXPECT_EQ(byteByByte.boundaries()[i].keyboxesBefore, whole.boundaries()[i].keyboxesBefore);
  }
  EXPECT_EQ(whole.boundaries().size(), 3u);
}

}  // namespace
}  // namespace qx

