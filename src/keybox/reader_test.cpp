// The reader on whole documents: the tables of edge cases and limits, its
// errors, and chunkings that never show.
#include "keybox/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "keybox/split_reader.h"
#include "testutil.h"

#include "keybox/reader_test_support.h"

namespace qx {
namespace {

using namespace test;

TEST_F(ReaderTest, DocumentEdgeCases) {
  for (const DocumentCase& c : documentCases()) {
    SCOPED_TRACE(c.what);
    state = ReaderState();
    c.check(fullRead(c.xml));
  }
}

// No caller reads the result, but the format gives it: the declared number
// of records, wrapping in 32 bits.
TEST_F(ReaderTest, ResultOfAHugeCountWrapsIn32BitsKeptAsTheFormatAsks) {
  EXPECT_EQ(fullRead(document("<NumberOfKeyboxes>99999999999999999999</NumberOfKeyboxes>\n")).result,
            recordsOf(INT32_MAX));
  state = ReaderState();
  EXPECT_EQ(fullRead(document("<NumberOfKeyboxes> -99999999999999999999x</NumberOfKeyboxes>\n")).result,
            recordsOf(INT32_MIN));
}

/// A document that breaks a limit of the record: the keybox is refused and

TEST_F(ReaderTest, LimitsRefuseWithoutOverflow) {
  for (const DocumentCase& c : limitCases()) {
    SCOPED_TRACE(c.what);
    state = ReaderState();
    const ReadOutcome r = fullRead(c.xml);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    c.check(r);
  }
}

TEST_F(ReaderTest, CertificateIndexOutsideTheSlotsWritesNothing) {
  state.selection.certificateIndex = -1;  // as after 2^31 certificates
  const ReadOutcome r = fullRead(document("<Key algorithm=\"rsa\">" + certElement("X") + "</Key>\n"));
  EXPECT_EQ(r.last().notes.refusal, "rsa certificate at slot -1; at most 8 fit");
  EXPECT_TRUE(allZero(&r.rsa().privateKeyPem, sizeof r.rsa().privateKeyPem));
  EXPECT_EQ(r.rsa().numberOfCertificates, 0u);
  EXPECT_TRUE(allZero(&r.rsa().certificates, sizeof r.rsa().certificates));
  EXPECT_EQ(state.selection.certificateIndex, 0);

  state.selection.certificateIndex = INT32_MAX;  // the next end tag wraps instead of overflowing
  fullRead(document("<Certificate/>\n"));
  EXPECT_EQ(state.selection.certificateIndex, INT32_MIN);
}

TEST_F(ReaderTest, ParseErrors) {
  struct Case {
    const char* what;
    std::string xml;
    std::string err;
  } cases[] = {
      {"an empty file", "", "no element found at line 1 \n"},
      {"a wrong end tag after a count that differs",
       document("  <NumberOfKeyboxes>3</NumberOfKeyboxes>\n  <Key>\n  </Wrong>\n"), "mismatched tag at line 5 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = ReaderState();
    const ReadOutcome r = fullRead(c.xml);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(xmlErrorOf(r), c.err);
    EXPECT_EQ(r.err, "");  // the caller, which knows the file, prints it
    EXPECT_EQ(r.out, "");  // no count message after an error
    EXPECT_TRUE(r.read.dataFileError);
    EXPECT_EQ(r.read.readErrno, 0);
  }
}

TEST_F(ReaderTest, ReadErrorEndsTheReadQuietly) {
  FilePtr directory(std::fopen(".", "r"), &std::fclose);  // opens, but does not read
  ASSERT_TRUE(directory);
  ReadOutcome r = fullRead(directory.get());
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.read.readErrno, EISDIR);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.read.dataFileError);

  r = fullRead(document(""));
  EXPECT_EQ(r.read.readErrno, 0);
  EXPECT_FALSE(r.read.dataFileError);
}

/// Everything a read leaves behind that a chunking could change.
struct ReadSnapshot {
  ReadOutcome outcome;
  std::vector<std::vector<uint8_t>> records;  // of every keybox handed on, then of the last value
  std::vector<std::string> deviceIds, refusals;
  std::vector<std::vector<std::string>> warnings;
};

std::vector<uint8_t> bytesOf(const KeyboxRecord& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  return {bytes, bytes + sizeof record};
}

class ChunkingTest : public ReaderTest {
 protected:
  ReadSnapshot readInChunks(const std::string& xml, size_t chunk) {
    state = ReaderState();
    ReadSnapshot s;
    s.outcome = fullRead(xml, chunk);
    for (const auto& k : s.outcome.keyboxes) s.records.push_back(bytesOf(k->record));
    s.records.push_back(bytesOf(s.outcome.last().record));
    for (const auto& k : s.outcome.keyboxes) {
      s.deviceIds.push_back(k->notes.deviceId);
      s.refusals.push_back(k->notes.refusal);
      s.warnings.push_back(k->notes.warnings);
    }
    s.deviceIds.push_back(s.outcome.last().notes.deviceId);
    s.refusals.push_back(s.outcome.last().notes.refusal);
    return s;
  }
};


TEST_F(ChunkingTest, ChunkingNeverShows) {
  std::vector<std::string> documents;
  for (const DocumentCase& c : documentCases()) documents.push_back(c.xml);
  for (const DocumentCase& c : limitCases()) documents.push_back(c.xml);
  documents.push_back("");
  documents.push_back(document("<NumberOfKeyboxes>2</NumberOfKeyboxes>\n<Key>\n</Wrong>\n"));
  documents.push_back(largeDocument());
  documents.push_back(test::dataFileXml(2, {keybox("dev-a"), keybox("dev-b")}));
  // The parser gives none of a line's text before a "]]>" it sees whole, and
  // some of it when a chunk ends inside: the cut line never counts.
  documents.push_back(document("<Key algorithm=\"rsa\"><NumberOfCertificates>\n123456789]]>\n</NumberOfCertificates>\n"));
  // Warnings and refusals the reader gives, and the limits it keeps.
  std::string warned = keybox("dev-w");
  warned.replace(warned.find("<NumberOfCertificates>3<"), 24, "<NumberOfCertificates>2<");
  warned.replace(warned.find("  </Keybox>"), 0, "    <Key algorithm=\"dsa\"/>\n    <Key/>\n");
  documents.push_back(test::dataFileXml(3, {warned, "  <Keybox DeviceID=\"e\"/>\n", "  <Keybox/>\n"}));
  std::string deep = "<r>";
  for (int i = 0; i < 300; ++i) deep += "<a>";
  documents.push_back(deep);
  documents.push_back("<r><!--" + std::string(size_t{3} << 20, 'x') + "--></r>");

  for (const std::string& xml : documents) {
    SCOPED_TRACE(xml.substr(0, 160));
    const ReadSnapshot whole = readInChunks(xml, xml.size() + 1);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const ReadSnapshot s = readInChunks(xml, chunk);
      EXPECT_EQ(s.outcome.result, whole.outcome.result);
      EXPECT_EQ(s.outcome.out, whole.outcome.out);
      EXPECT_EQ(s.outcome.err, whole.outcome.err);
      EXPECT_TRUE(s.records == whole.records);
      EXPECT_EQ(s.deviceIds, whole.deviceIds);
      EXPECT_EQ(s.refusals, whole.refusals);
      EXPECT_EQ(s.warnings, whole.warnings);
      EXPECT_EQ(s.outcome.read.xmlError.empty(), whole.outcome.read.xmlError.empty());
      EXPECT_EQ(s.outcome.read.xmlErrorLine, whole.outcome.read.xmlErrorLine);
      EXPECT_EQ(s.outcome.state.keynum, whole.outcome.state.keynum);
      EXPECT_EQ(s.outcome.read.found, whole.outcome.read.found);
      EXPECT_EQ(s.outcome.state.selection.certificateIndex, whole.outcome.state.selection.certificateIndex);
      EXPECT_EQ(s.outcome.state.selection.key, whole.outcome.state.selection.key);
    }
    // Nor does a read on several threads, in pieces of one keybox: it
    // reads as one parser fed the same chunks.
    SplitReader reader({.parsers = 2, .keyboxesPerPiece = 1, .piecesAhead = 0});
    for (size_t chunk : {size_t{7}, size_t{65536}}) {
      SCOPED_TRACE("split, chunk " + std::to_string(chunk));
      split = nullptr;
      const ReadSnapshot one = readInChunks(xml, chunk);
      split = &reader;
      const ReadSnapshot s = readInChunks(xml, chunk);
      EXPECT_EQ(s.outcome.result, one.outcome.result);
      EXPECT_EQ(s.outcome.out, one.outcome.out);
      EXPECT_EQ(s.outcome.err, one.outcome.err);
      EXPECT_TRUE(s.records == one.records);
      EXPECT_EQ(s.deviceIds, one.deviceIds);
      EXPECT_EQ(s.refusals, one.refusals);
      EXPECT_EQ(s.warnings, one.warnings);
      EXPECT_EQ(s.outcome.read.xmlError, one.outcome.read.xmlError);
      EXPECT_EQ(s.outcome.read.xmlErrorLine, one.outcome.read.xmlErrorLine);
      EXPECT_EQ(s.outcome.state.keynum, one.outcome.state.keynum);
      EXPECT_EQ(s.outcome.read.found, one.outcome.read.found);
      EXPECT_EQ(s.outcome.state.selection.certificateIndex, one.outcome.state.selection.certificateIndex);
      EXPECT_EQ(s.outcome.state.selection.key, one.outcome.state.selection.key);
    }
    split = nullptr;
  }
}
}  // namespace
}  // namespace qx
