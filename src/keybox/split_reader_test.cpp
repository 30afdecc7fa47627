// The split reader against one parser, document by document: whole, as a
// regular file, as a stream, cut by a read error, and read ahead.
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

}  // namespace
}  // namespace qx
