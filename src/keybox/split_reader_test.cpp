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

namespace qx {
namespace {

using test::FilePtr;

/// A file that gives content and then, from failAt on, a read error (EIO);
/// it seeks to its start only, as the reader asks.
struct FailingFile {
  std::string content;
  size_t failAt;
  size_t at = 0;
};

FilePtr failingFile(FailingFile* f) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    auto* file = static_cast<FailingFile*>(c);
    if (file->at >= file->failAt) {
      errno = EIO;
      return -1;
    }
    const size_t n = std::min(size, std::min(file->content.size(), file->failAt) - file->at);
    std::memcpy(buf, file->content.data() + file->at, n);
    file->at += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    if (whence != SEEK_SET) return -1;
    static_cast<FailingFile*>(c)->at = static_cast<size_t>(*offset);
    return 0;
  };
  // Unbuffered, so that each of the reader's reads reaches it as asked.
  FilePtr file(fopencookie(f, "r", io), &std::fclose);
  if (!file) throw std::runtime_error("fopencookie failed");
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return file;
}

using test::fileWith;

/// Every call a read makes to its sink, and every byte of what it hands on.
class RecordingSink : public KeyboxSink {
 public:
  ParsedKeybox* emptyKeybox() override {
    calls += "e";
    filling_ = std::make_unique<ParsedKeybox>();
    return filling_.get();
  }
  void keyboxRead(ParsedKeybox* keybox) override {
    calls += keybox == filling_.get() ? "r" : "R?";
    note(*keybox);
  }
  void readEnded(ParsedKeybox* keybox) override {
    calls += keybox == filling_.get() ? "x" : "X?";
    note(*keybox);
  }

  std::string calls;  // e: a value taken, r: a keybox handed on, x: the read's end
  std::vector<std::string> values;

 private:
  void note(const ParsedKeybox& k) {
    std::string v(reinterpret_cast<const char*>(&k.record), sizeof k.record);
    v += "|" + k.notes.deviceId + "|" + k.notes.refusal + "|";
    for (const std::string& w : k.notes.warnings) v += w + ";";
    v += "|" + std::to_string(k.dataFile) + "," + std::to_string(k.index) + "," + std::to_string(k.declared);
    v += "|" + k.before.textOf(Stream::kStdout) + "|" + k.before.textOf(Stream::kStderr);
    values.push_back(v);
  }
  std::unique_ptr<ParsedKeybox> filling_;
};

/// All that a read shows: its result, its sink's calls and values, the
/// carried state after it.
struct Seen {
  int32_t result = 0;
  KeyboxReadResult read;
  ReaderState state;
  RecordingSink sink;
};

/// The carried state a run may bring to a read: a block selected and a slot
/// taken by the data files before.
ReaderState carriedIn() {
  ReaderState state;
  state.selection.key = KeyChoice::kRsa;
  state.selection.certificateIndex = 2;
  state.keynum = 9;
  return state;
}

void expectSameResult(const KeyboxReadResult& one, const KeyboxReadResult& split) {
  EXPECT_EQ(split.declared, one.declared);
  EXPECT_EQ(split.found, one.found);
  EXPECT_EQ(split.dataFileError, one.dataFileError);
  EXPECT_EQ(split.readErrno, one.readErrno);
  EXPECT_EQ(split.xmlError, one.xmlError);
  EXPECT_EQ(split.xmlErrorLine, one.xmlErrorLine);
  EXPECT_EQ(split.failure, one.failure);
}

void expectSame(const Seen& one, const Seen& split) {
  EXPECT_EQ(split.result, one.result);
  EXPECT_EQ(split.sink.calls, one.sink.calls);
  ASSERT_EQ(split.sink.values.size(), one.sink.values.size());
  for (size_t i = 0; i < one.sink.values.size(); ++i) {
    EXPECT_TRUE(split.sink.values[i] == one.sink.values[i]) << "value " << i;
  }
  expectSameResult(one.read, split.read);
  EXPECT_EQ(split.state.keynum, one.state.keynum);
  EXPECT_EQ(split.state.selection.key, one.state.selection.key);
  EXPECT_EQ(split.state.selection.certificateIndex, one.state.selection.certificateIndex);
}

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

std::string keyboxes(int n, const std::string& prefix = "dev-") {
  std::string all;
  for (int i = 0; i < n; ++i) all += keybox(prefix + std::to_string(i));
  return all;
}

std::string document(const std::string& body, const std::string& prolog = "<?xml version=\"1.0\"?>\n") {
  return prolog + "<KeyboxFile>\n<NumberOfKeyboxes>6</NumberOfKeyboxes>\n" + body + "</KeyboxFile>\n";
}

/// A keybox whose certificates come before any Key and any count: they
/// take the block and slots the keybox before it left.
const std::string kCarrying =
    "<Keybox DeviceID=\"carry\"><Certificate format=\"pem\">AAA</Certificate>\n"
    "<PrivateKey>BBB</PrivateKey><Certificate>CCC</Certificate></Keybox>\n";

struct SplitCase {
  const char* name;
  std::string xml;
};

std::vector<SplitCase> splitCases() {
  const std::string six = keyboxes(6);
  std::string crlf = document(six);
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.replace(at, 1, "\r\n");
  std::string cr = document(six);
  for (char& c : cr) c = c == '\n' ? '\r' : c;
  std::string brokenMiddle = document(six);
  brokenMiddle.insert(brokenMiddle.find("<Keybox DeviceID=\"dev-3\""), "<Keybox DeviceID=\"bad\"></Key>\n");
  // Line numbers after pieces of lines ended every way: the error's line counts them all.
  std::string mixedEnds = keyboxes(2, "lf-");
  std::string crEnds = keyboxes(2, "cr-"), crlfEnds = keyboxes(2, "crlf-");
  for (char& c : crEnds) c = c == '\n' ? '\r' : c;
  for (size_t at = crlfEnds.find('\n'); at != std::string::npos; at = crlfEnds.find('\n', at + 2)) {
    crlfEnds.replace(at, 1, "\r\n");
  }
  const std::string brokenAfterLineEnds =
      document(mixedEnds + crEnds + crlfEnds + keybox("last") + "<Keybox DeviceID=\"x\"><a></b></Keybox>\n");
  std::string brokenLast = document(six);
  brokenLast.insert(brokenLast.rfind("</Keybox>"), "<Key algorithm=\"rsa\" x=\"1\" x=\"2\"/>");
  return {
      {"Plain", document(six)},
      {"Empty", ""},
      {"OneKeybox", document(keybox("only"))},
      {"CountDiffers", document(keyboxes(4))},
      {"KeyboxInCommentCdataPiAndAttributes",
       document(keybox("a") + "<!-- <Keybox DeviceID=\"c\"> -->\n<Note v='&lt;Keybox>' w=\"a>b\"/>\n" +
                "<![CDATA[<Keybox DeviceID=\"d\">]]>\n<?pi <Keybox>?>\n" + keyboxes(3) + "<!---->\n")},
      {"NestedKeyboxes", document(keybox("a") + "<Keybox DeviceID=\"outer\"><Keybox DeviceID=\"inner\">" +
                                  "</Keybox><Key algorithm=\"rsa\"/></Keybox>\n" + keyboxes(3))},
      {"CarriedSelectionAndSlots", document(keyboxes(2) + kCarrying + keybox("x") + kCarrying + kCarrying)},
      {"CountsBetweenAndInsideKeyboxes",
       document(keybox("a") + "<NumberOfKeyboxes>" + std::string(200, '7') + "</NumberOfKeyboxes>\n" + keybox("b") +
                "<Keybox DeviceID=\"c\"><NumberOfKeyboxes>3</NumberOfKeyboxes><NumberOfCertificates>1" +
                "</NumberOfCertificates><Certificate>Z</Certificate></Keybox>\n" + keyboxes(2) +
                "<Key algorithm=\"ecdsa\"/><Key algorithm=\"dsa\"/>\n")},
      {"CrlfLines", crlf},
      {"CrLines", cr},
      {"XmlErrorInAMiddlePiece", brokenMiddle},
      {"XmlErrorInTheLastPiece", brokenLast},
      {"XmlErrorAfterEveryLineEnd", brokenAfterLineEnds},
      {"ErrorAfterTheRoot", document(six) + "<Keybox/>\n"},
      {"UnclosedRoot", document(six).substr(0, document(six).size() - 14)},
      {"DoctypeWithEntities", document(keybox("a") + "<Note>&e;</Note>" + keyboxes(3),
                                       "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyboxFile [<!ENTITY e \"<x/>\">]>\n")},
      {"Latin1", document(keyboxes(4) + "<Note>\xE9</Note>" + keyboxes(2),
                          "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n")},
      {"Utf8ByteOrderMark", "\xEF\xBB\xBF" + document(six)},
      {"MarkupDeclarationLater", document(keyboxes(3) + "<!ELEMENT x ANY>" + keyboxes(3))},
      {"RootNamedKeybox", "<Keybox DeviceID=\"r\">" + keyboxes(4) + "</Keybox>"},
      {"DeeplyNestedInAPiece", document(keyboxes(2) + "<Keybox DeviceID=\"deep\">" + [] {
                                          std::string s;
                                          for (int i = 0; i < 300; ++i) s += "<a>";
                                          for (int i = 0; i < 300; ++i) s += "</a>";
                                          return s;
                                        }() + "</Keybox>" + keyboxes(2))},
      {"LargeCommentInAPiece",
       document(keyboxes(2) + "<!--" + std::string(size_t{1} << 21, 'c') + "-->" + keyboxes(2))},
  };
}

class SplitReaderTest : public ::testing::TestWithParam<SplitCase> {
 protected:
  static Seen readOne(const std::string& xml, const std::string* head, FailingFile* failing, size_t chunk) {
    Seen s;
    s.state = carriedIn();
    s.state.chunkSize = chunk;
    FailingFile copy = failing != nullptr ? *failing : FailingFile{};
    FilePtr file = failing != nullptr ? failingFile(&copy) : fileWith(xml);
    s.result = parseKeyboxData(s.state, file.get(), 4, s.sink, &s.read, head);
    return s;
  }
  static Seen readSplit(SplitReader& reader, const std::string& xml, const std::string* head, FailingFile* failing,
                        size_t chunk) {
    Seen s;
    s.state = carriedIn();
    s.state.chunkSize = chunk;
    FailingFile copy = failing != nullptr ? *failing : FailingFile{};
    FilePtr file = failing != nullptr ? failingFile(&copy) : fileWith(xml);
    s.result = reader.read(s.state, file.get(), 4, s.sink, &s.read, head);
    return s;
  }
};

TEST_P(SplitReaderTest, ReadsAsOneParser) {
  const std::string& xml = GetParam().xml;
  for (size_t perPiece : {size_t{1}, size_t{3}}) {
    SplitReader reader({.parsers = 2, .keyboxesPerPiece = perPiece, .piecesAhead = 0});
    ASSERT_EQ(reader.threads(), 2u);
    for (size_t chunk : {size_t{7}, size_t{509}, kDefaultReaderChunkSize}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + ", keyboxes per piece " + std::to_string(perPiece));
      expectSame(readOne(xml, nullptr, nullptr, chunk), readSplit(reader, xml, nullptr, nullptr, chunk));
    }
  }
}

// A regular file is read on the calling thread, with no stream's thread:
// the same again.
TEST_P(SplitReaderTest, ReadsARegularFileAsOneParser) {
  const std::string& xml = GetParam().xml;
  const test::ScopedTempDir dir;
  test::writeFile("data.xml", xml);
  SplitReader reader({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 0});
  for (size_t chunk : {size_t{509}, kDefaultReaderChunkSize}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Seen split;
    split.state = carriedIn();
    split.state.chunkSize = chunk;
    FilePtr file(std::fopen("data.xml", "r"), &std::fclose);
    ASSERT_TRUE(file);
    split.result = reader.read(split.state, file.get(), 4, split.sink, &split.read);
    expectSame(readOne(xml, nullptr, nullptr, chunk), split);
  }
}

TEST_P(SplitReaderTest, ReadsAStreamAsOneParser) {
  // A stream: the bytes the pre-scan took come first, then the rest; once
  // from a FILE of the test's making, once from a pipe (read on the stream's
  // own thread), its writer sending the rest in bursts.
  const std::string& xml = GetParam().xml;
  const size_t taken = std::min<size_t>(xml.size(), 512);
  const std::string head = xml.substr(0, taken);
  SplitReader reader({.parsers = 3, .keyboxesPerPiece = 1, .piecesAhead = 2});
  for (size_t chunk : {size_t{509}, kDefaultReaderChunkSize}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FailingFile rest{xml.substr(taken), SIZE_MAX};
    const Seen one = readOne(xml, &head, &rest, chunk);
    expectSame(one, readSplit(reader, xml, &head, &rest, chunk));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      for (size_t at = taken; at < xml.size(); at += 3000) {
        const size_t n = std::min<size_t>(3000, xml.size() - at);
        EXPECT_EQ(write(fds[1], xml.data() + at, n), static_cast<ssize_t>(n));
      }
      close(fds[1]);
    });
    FilePtr in(fdopen(fds[0], "r"), &std::fclose);
    ASSERT_TRUE(in);
    Seen piped;
    piped.state = carriedIn();
    piped.state.chunkSize = chunk;
    piped.result = reader.read(piped.state, in.get(), 4, piped.sink, &piped.read, &head);
    writer.join();
    expectSame(one, piped);
  }
}

TEST_P(SplitReaderTest, ReadErrorHandsOnWhatOneParserWould) {
  const std::string& xml = GetParam().xml;
  SplitReader reader({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 0});
  for (size_t failAt : {size_t{0}, xml.size() / 3, xml.size() / 2 + 5, xml.size()}) {
    SCOPED_TRACE("read error at " + std::to_string(failAt));
    FailingFile failing{xml, failAt};
    expectSame(readOne(xml, nullptr, &failing, 4096), readSplit(reader, xml, nullptr, &failing, 4096));
  }
}

/// Data files read in turn into one sink, each from a FailingFile (none
/// failing unless asked), by one parser or by a SplitReader that begins
/// each next file ahead; the state one file leaves is the next one's.
struct Turns {
  Seen seen;                              // the sink and state of all; result and read of the last
  std::vector<int32_t> results;
  std::vector<KeyboxReadResult> reads;
};

/// Each of files opened afresh, from its start: one set for each read.
struct OpenFiles {
  explicit OpenFiles(const std::vector<FailingFile>& files) : copies(files) {
    for (FailingFile& f : copies) open.push_back(failingFile(&f));
  }
  std::vector<FailingFile> copies;  // where each file's reads stand
  std::vector<FilePtr> open;
};

Turns readInTurn(SplitReader* reader, const std::vector<FailingFile>& files, size_t chunk) {
  Turns t;
  t.seen.state = carriedIn();
  t.seen.state.chunkSize = chunk;
  OpenFiles opened(files);
  std::vector<FilePtr>& open = opened.open;
  for (size_t i = 0; i < open.size(); ++i) {
    const uint32_t number = static_cast<uint32_t>(i + 4);
    KeyboxReadResult read;
    int32_t result;
    if (reader == nullptr) {
      result = parseKeyboxData(t.seen.state, open[i].get(), number, t.seen.sink, &read);
    } else {
      NextDataFile next{.dataFile = number + 1, .open = nullptr, .descriptor = nullptr};
      if (i + 1 < open.size()) next.open = [&open, i] { return open[i + 1].get(); };
      result = reader->read(t.seen.state, open[i].get(), number, t.seen.sink, &read, nullptr, &next);
    }
    t.results.push_back(result);
    t.reads.push_back(read);
  }
  t.seen.result = t.results.back();
  t.seen.read = t.reads.back();
  return t;
}

void expectSameTurns(const Turns& one, const Turns& split) {
  expectSame(one.seen, split.seen);
  ASSERT_EQ(split.results.size(), one.results.size());
  for (size_t i = 0; i < one.results.size(); ++i) {
    SCOPED_TRACE("data file " + std::to_string(i));
    EXPECT_EQ(split.results[i], one.results[i]);
    expectSameResult(one.reads[i], split.reads[i]);
  }
}

TEST_P(SplitReaderTest, ReadsTheNextFileAheadAsOneParser) {
  // The document after a plain one, begun while that one's last pieces are
  // handed on (whole, and cut short by a read error), and before one.
  const std::string plain = document(keyboxes(6, "p-"));
  const std::string& xml = GetParam().xml;
  const std::vector<std::vector<FailingFile>> runs = {
      {{plain, SIZE_MAX}, {xml, SIZE_MAX}, {plain, SIZE_MAX}},
      {{plain, SIZE_MAX}, {xml, xml.size() / 3}},
      {{xml, SIZE_MAX}, {plain, SIZE_MAX}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    for (size_t chunk : {size_t{509}, kDefaultReaderChunkSize}) {
      SCOPED_TRACE("run " + std::to_string(r) + ", chunk " + std::to_string(chunk));
      SplitReader reader({.parsers = 2, .keyboxesPerPiece = 2, .piecesAhead = 0});
      expectSameTurns(readInTurn(nullptr, runs[r], chunk), readInTurn(&reader, runs[r], chunk));
      // A plain document is cut to its end, and the next one begun ahead.
      if (r < 2) {
        EXPECT_GE(reader.stats().readsBegunAhead, 1u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, SplitReaderTest, ::testing::ValuesIn(splitCases()),
                         [](const ::testing::TestParamInfo<SplitCase>& p) { return std::string(p.param.name); });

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
