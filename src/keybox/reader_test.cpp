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

namespace qx {
namespace {

constexpr uint32_t kRecordBytes = 55488;
const char kWarning[] = "warning: too many keys in a file.";

std::string countMessage(int32_t declared, int32_t found) {
  return "Error: the number of keys is not equal to                total keys in keybox.xml." +
         std::to_string(declared) + ":" + std::to_string(found);
}

/// The read's result for a declared count: that many records, in 32-bit
/// arithmetic as the format gives it.
int32_t recordsOf(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) * kRecordBytes); }

using test::FilePtr;
using test::fileWith;

/// Keeps every keybox a read hands on, in order, and the value it ends with.
class CollectingSink : public KeyboxSink {
 public:
  ParsedKeybox* emptyKeybox() override {
    filling_ = std::make_unique<ParsedKeybox>();
    return filling_.get();
  }
  void keyboxRead(ParsedKeybox* keybox) override {
    EXPECT_EQ(keybox, filling_.get());
    keyboxes.push_back(std::move(filling_));
  }
  void readEnded(ParsedKeybox* keybox) override {
    EXPECT_EQ(keybox, filling_.get());
    leftover = std::move(filling_);
  }

  std::vector<std::unique_ptr<ParsedKeybox>> keyboxes;
  std::unique_ptr<ParsedKeybox> leftover;

 private:
  std::unique_ptr<ParsedKeybox> filling_;
};

/// The text of one stream in every message of a read, in order: before each
/// keybox, then at the end.
std::string messagesOf(const CollectingSink& sink, Stream stream) {
  std::string text;
  for (const auto& k : sink.keyboxes) text += k->before.textOf(stream);
  if (sink.leftover) text += sink.leftover->before.textOf(stream);
  return text;
}

/// What a read returned, said and handed on.
struct ReadOutcome {
  int32_t result = 0;
  std::string out;  // its messages for standard output, in order
  std::string err;  // and for standard error
  KeyboxReadResult read;
  ReaderState state;  // after the read
  std::vector<std::unique_ptr<ParsedKeybox>> keyboxes;
  std::unique_ptr<ParsedKeybox> leftover;
  /// The value the document filled last: the current one when it ended.
  const ParsedKeybox& last() const { return *leftover; }
  const KeyBlock& rsa() const { return leftover->record.rsaKey; }
  const KeyBlock& ec() const { return leftover->record.ecdsaKey; }
};

/// The XML error of a read as the packer prints it after the file's name,
/// or empty.
std::string xmlErrorOf(const ReadOutcome& r) {
  if (r.read.xmlError.empty()) return "";
  return r.read.xmlError + " at line " + std::to_string(r.read.xmlErrorLine) + " \n";
}

std::string text(const uint8_t* field, uint32_t len) { return std::string(reinterpret_cast<const char*>(field), len); }
std::string privateKeyOf(const KeyBlock& block) { return text(block.privateKeyPem, block.privateKeyLen); }
std::string certOf(const KeyBlock& block, size_t slot) {
  return text(block.certificates[slot].pem, block.certificates[slot].len);
}

bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

/// A data file around body: declaration, root element, and the body's lines.
std::string document(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<KeyboxFile>\n" + body + "</KeyboxFile>\n";
}

std::string certElement(const std::string& pem) { return "<Certificate format=\"pem\">" + pem + "</Certificate>\n"; }

/// PEM text as an indenting editor writes it: every line indented, with eol.
std::string indentedPem(const std::string& pem, const std::string& indent, const std::string& eol) {
  std::string out;
  size_t start = 0;
  while (start < pem.size()) {
    size_t end = pem.find('\n', start);
    if (end == std::string::npos) end = pem.size();
    out += indent + pem.substr(start, end - start) + eol;
    start = end + 1;
  }
  return out;
}

/// A document over 64 KiB with both test keys (indented, CRLF line ends)
/// after the first 64 KiB boundary and entity references in ignored text.
std::string largeDocument() {
  std::string body;
  while (body.size() < 65000) body += "  <Filler note=\"x\">ignored &amp; text &#65;</Filler>\r\n";
  const test::TestKey* keys[] = {&test::rsaTestKey(), &test::ecTestKey()};
  const char* algorithms[] = {"rsa", "ecdsa"};
  for (int k = 0; k < 2; ++k) {
    body += std::string("  <Key algorithm=\"") + algorithms[k] + "\">\r\n    <PrivateKey format=\"pem\">\r\n" +
            indentedPem(keys[k]->keyPem, "\t      ", "\r\n") + "    </PrivateKey>\r\n" +
            "    <NumberOfCertificates>3</NumberOfCertificates>\r\n";
    for (const std::string& cert : keys[k]->certPems) {
      body += "    <Certificate format=\"pem\">\r\n" + indentedPem(cert, "        ", "\r\n") + "    </Certificate>\r\n";
    }
    body += "  </Key>\r\n";
  }
  return document(body);
}

/// A reader's state carried from read to read, as in a run.
class ReaderTest : public ::testing::Test {
 protected:
  ReadOutcome fullRead(std::FILE* file, size_t chunk = kDefaultReaderChunkSize) {
    state.chunkSize = chunk;
    CollectingSink sink;
    ReadOutcome r;
    r.result = split != nullptr ? split->read(state, file, 3, sink, &r.read) : parseKeyboxData(state, file, 3, sink, &r.read);
    state.chunkSize = kDefaultReaderChunkSize;
    r.out = messagesOf(sink, Stream::kStdout);
    r.err = messagesOf(sink, Stream::kStderr);
    EXPECT_EQ(messagesOf(sink, Stream::kDiag), "");  // the reader has no diagnostic lines
    EXPECT_TRUE(sink.leftover != nullptr);
    r.state = state;
    r.keyboxes = std::move(sink.keyboxes);
    r.leftover = std::move(sink.leftover);
    return r;
  }
  ReadOutcome fullRead(const std::string& xml, size_t chunk = kDefaultReaderChunkSize) {
    FilePtr file = fileWith(xml);  // left at its end: the read starts from the beginning anyway
    return fullRead(file.get(), chunk);
  }
  ReadOutcome prescan(const std::string& xml) {
    FilePtr file = fileWith(xml);
    std::rewind(file.get());
    Printout messages;
    ReadOutcome r;
    r.result = parseKeyboxNum(state, file.get(), &messages);
    r.out = messages.textOf(Stream::kStdout);
    r.err = messages.textOf(Stream::kStderr);
    return r;
  }

  ReaderState state;
  SplitReader* split = nullptr;  // reads through it when set
};

/// A document without Keybox elements: the record stays filled after the
/// read, so the case can look at what the reader stored.
struct DocumentCase {
  const char* what;
  std::string xml;
  std::function<void(const ReadOutcome&)> check;
};

std::vector<DocumentCase> documentCases() {
  return {
      {"a count on a line of its own reads 0",
       document("  <NumberOfKeyboxes>\n    2\n  </NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, 0);
         EXPECT_EQ(r.state.keynum, 0);
         EXPECT_EQ(r.out, "");
         EXPECT_FALSE(r.read.dataFileError);
       }},
      {"a count on its tag line differs from the keyboxes found",
       document("  <NumberOfKeyboxes>2</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, recordsOf(2));
         EXPECT_EQ(r.out, countMessage(2, 0));
         EXPECT_TRUE(r.read.dataFileError);
       }},
      {"no count and no keybox", "<KeyboxFile/>",
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, 0);
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
       }},
      {"more certificates than declared",
       document("<Key algorithm=\"rsa\">\n<NumberOfCertificates>2</NumberOfCertificates>\n" + certElement("A") +
                certElement("B") + certElement("C") + "</Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.rsa().algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(r.rsa().numberOfCertificates, 2u);
         EXPECT_EQ(r.state.selection.certificateIndex, 3);
         EXPECT_EQ(certOf(r.rsa(), 0), "A");
         EXPECT_EQ(certOf(r.rsa(), 1), "B");
         EXPECT_EQ(certOf(r.rsa(), 2), "C");
         EXPECT_EQ(r.rsa().certificates[2].format, KEY_FORMAT_PEM);
         EXPECT_EQ(r.rsa().certificates[3].len, 0u);
         EXPECT_TRUE(allZero(&r.ec(), sizeof(KeyBlock)));
       }},
      {"certificates before their count take the slots after the last key's",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>3</NumberOfCertificates>\n" + certElement("A") +
                certElement("B") + certElement("C") + "</Key>\n<Key algorithm=\"rsa\">\n" + certElement("D") +
                certElement("E") + certElement("F") + "<NumberOfCertificates>3</NumberOfCertificates>\n</Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(certOf(r.ec(), 2), "C");
         for (size_t slot = 0; slot < 3; ++slot) {
           EXPECT_EQ(r.rsa().certificates[slot].len, 0u);
           EXPECT_EQ(r.rsa().certificates[slot].format, 0);
         }
         EXPECT_EQ(certOf(r.rsa(), 3), "D");
         EXPECT_EQ(certOf(r.rsa(), 5), "F");
         EXPECT_EQ(r.rsa().numberOfCertificates, 3u);
         EXPECT_EQ(r.state.selection.certificateIndex, 0);
       }},
      {"an unknown algorithm between the known keys stores nothing",
       document("<Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\">E</PrivateKey>"
                "<NumberOfCertificates>1</NumberOfCertificates></Key>\n"
                "<Key algorithm=\"dsa\"><PrivateKey format=\"pem\">X</PrivateKey>"
                "<NumberOfCertificates>5</NumberOfCertificates>" +
                certElement("Y") + "</Key>\n<Key algorithm=\"rsa\"><PrivateKey format=\"pem\">R</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(privateKeyOf(r.ec()), "E");
         EXPECT_EQ(r.ec().numberOfCertificates, 1u);
         EXPECT_EQ(r.ec().certificates[0].len, 0u);
         EXPECT_EQ(r.ec().certificates[0].format, 0);
         EXPECT_EQ(privateKeyOf(r.rsa()), "R");
         EXPECT_EQ(r.rsa().algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(r.rsa().numberOfCertificates, 0u);
         EXPECT_EQ(r.state.selection.key, KeyChoice::kRsa);
         EXPECT_EQ(r.state.selection.certificateIndex, 1);  // the unknown key's count reset nothing; its end tag counts
       }},
      {"text before the first Key is ignored",
       document("<PrivateKey format=\"pem\">X</PrivateKey><NumberOfCertificates>2</NumberOfCertificates>" +
                certElement("Y") + "<Key algorithm=\"rsa\"/>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.rsa().algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(r.rsa().privateKeyLen, 0u);
         EXPECT_EQ(r.rsa().privateKeyFormat, 0);
         EXPECT_EQ(r.rsa().numberOfCertificates, 0u);
         EXPECT_EQ(r.rsa().certificates[0].format, 0);
         EXPECT_TRUE(allZero(&r.ec(), sizeof(KeyBlock)));
       }},
      {"CRLF line ends and indented PEM",
       document("<Key algorithm=\"rsa\">\r\n  <PrivateKey format=\"pem\">\r\n"
                "    -----BEGIN RSA PRIVATE KEY-----\r\n    TUlJ \t\r\n\t\tQUJD\r\n"
                "    -----END RSA PRIVATE KEY-----\r\n  </PrivateKey>\r\n</Key>\r\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(privateKeyOf(r.rsa()), "\n-----BEGIN RSA PRIVATE KEY-----\nTUlJ\nQUJD\n-----END RSA PRIVATE KEY-----\n");
         EXPECT_EQ(r.rsa().privateKeyFormat, KEY_FORMAT_PEM);
       }},
      {"only text before an element's first child is read",
       document("<Key algorithm=\"rsa\"><PrivateKey>AB<Wrap/>CD\n</PrivateKey>EF</Key>\n"),
       [](const ReadOutcome& r) { EXPECT_EQ(privateKeyOf(r.rsa()), "AB"); }},
      {"two PrivateKey elements concatenate",
       document("<Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\">AB</PrivateKey><PrivateKey>CD</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(privateKeyOf(r.ec()), "ABCD");
         EXPECT_EQ(r.ec().privateKeyFormat, KEY_FORMAT_PEM);
       }},
      {"a second, different DeviceID refuses; the first one stays whole",
       document("<Group DeviceID=\"abcdefgh\"><Key algorithm=\"rsa\" DeviceID=\"xy\"/></Group>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(text(r.last().record.deviceID, 8), "abcdefgh");
         EXPECT_TRUE(allZero(r.last().record.deviceID + 8, kDeviceIdSize - 8));
         EXPECT_EQ(r.last().notes.deviceId, "abcdefgh");
         EXPECT_EQ(r.last().notes.refusal, "a second device identifier \"xy\" differs from \"abcdefgh\"");
       }},
      {"names and values that differ in case are not the known ones",
       document("<key algorithm=\"rsa\"><PrivateKey format=\"pem\">X</PrivateKey></key>\n"
                "<Key algorithm=\"RSA\"/><Key Algorithm=\"rsa\"/><numberofkeyboxes>5</numberofkeyboxes>\n"
                "<Key algorithm=\"ecdsa\"><privatekey>Y</privatekey><PrivateKey format=\"PEM\">Z</PrivateKey>"
                "<certificate format=\"pem\">W</certificate><Keybox_ DeviceID=\"d\"/></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_TRUE(allZero(&r.rsa(), sizeof(KeyBlock)));
         EXPECT_EQ(privateKeyOf(r.ec()), "Z");
         EXPECT_EQ(r.ec().privateKeyFormat, 0);
         EXPECT_EQ(r.ec().certificates[0].len, 0u);
         EXPECT_EQ(r.state.selection.certificateIndex, 0);
         EXPECT_EQ(r.read.found, 0);
         EXPECT_EQ(r.state.keynum, 0);
         EXPECT_EQ(r.out, "");
       }},
      {"a nine-character certificate count warns",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>000000002</NumberOfCertificates></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.out, kWarning);
         EXPECT_EQ(r.ec().numberOfCertificates, 2u);
       }},
      {"an eight-character certificate count does not",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>00000002</NumberOfCertificates></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.ec().numberOfCertificates, 2u);
       }},
      {"the indentation of a count is part of its length",
       document("<Key algorithm=\"rsa\"><NumberOfCertificates>        2</NumberOfCertificates></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.out, kWarning);
         EXPECT_EQ(r.rsa().numberOfCertificates, 2u);
       }},
      {"a keybox count over 128 bytes warns",
       document("<NumberOfKeyboxes>" + std::string(128, '0') + "3</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.out, kWarning + countMessage(3, 0));
         EXPECT_EQ(r.result, recordsOf(3));
       }},
      {"a keybox count of 128 bytes does not",
       document("<NumberOfKeyboxes>" + std::string(127, '0') + "3</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) { EXPECT_EQ(r.out, countMessage(3, 0)); }},
      {"a huge keybox count saturates",
       document("<NumberOfKeyboxes>99999999999999999999</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.state.keynum, INT32_MAX);
         EXPECT_EQ(r.out, countMessage(INT32_MAX, 0));
       }},
      {"a huge negative keybox count saturates",
       document("<NumberOfKeyboxes> -99999999999999999999x</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.state.keynum, INT32_MIN);
       }},
      {"certificate counts are stored unsigned",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>-1</NumberOfCertificates></Key>\n"
                "<Key algorithm=\"rsa\"><NumberOfCertificates>4294967297</NumberOfCertificates></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.ec().numberOfCertificates, 0xffffffffu);
         EXPECT_EQ(r.rsa().numberOfCertificates, 0x7fffffffu);
         EXPECT_EQ(r.out, kWarning);
       }},
      {"a count longer than any line kept is read whole",
       document("<NumberOfKeyboxes>" + std::string(kMaxLineBytes + 100, '0') + "2</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.state.keynum, 2);
         EXPECT_EQ(r.out, kWarning + countMessage(2, 0));
       }},
      {"a line is one piece across entity references and CDATA",
       document("<NumberOfKeyboxes>1&#50;</NumberOfKeyboxes>\n<Key algorithm=\"rsa\">"
                "<PrivateKey>  A&amp;B \t</PrivateKey><PrivateKey><![CDATA[  C  \n  D]]></PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.state.keynum, 12);
         EXPECT_EQ(privateKeyOf(r.rsa()), "A&BC\nD");
       }},
      {"a line break in a count starts a new piece, and the last one decides",
       document("<NumberOfKeyboxes>5&#10;7</NumberOfKeyboxes>\n"), [](const ReadOutcome& r) { EXPECT_EQ(r.state.keynum, 7); }},
      {"an element name longer than 511 bytes is no known name",
       document("<Keybox" + std::string(600, 'x') + " DeviceID=\"dev\">text</Keybox" + std::string(600, 'x') +
                ">\n<" + std::string(5000, 'K') + ">x</" + std::string(5000, 'K') + ">\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.read.found, 0);
         EXPECT_EQ(text(r.last().record.deviceID, 4), std::string("dev\0", 4));  // DeviceID works on any element
         EXPECT_EQ(r.err, "");
       }},
  };
}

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
/// nothing is stored past the field.
std::vector<DocumentCase> limitCases() {
  const std::string id32 = "0123456789abcdef0123456789ABCDEF";
  return {
      {"an identifier of 33 bytes", document("<Key algorithm=\"rsa\" DeviceID=\"" + id32 + "X\"/>\n"),
       [=](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "device identifier is 33 bytes; at most 32 fit");
         EXPECT_EQ(text(r.last().record.deviceID, kDeviceIdSize), id32);
         EXPECT_EQ(r.last().notes.deviceId, id32 + "X");
         EXPECT_EQ(r.last().record.ecdsaKey.algorithm, 0);
       }},
      {"an identifier of 32 bytes fits", document("<Key algorithm=\"rsa\" DeviceID=\"" + id32 + "\"/>\n"),
       [=](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "");
         EXPECT_EQ(text(r.last().record.deviceID, kDeviceIdSize), id32);
       }},
      {"a private key of 3072 bytes fits",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(3072, 'A') + "</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "");
         EXPECT_EQ(r.rsa().privateKeyLen, 3072u);
       }},
      {"a private key line of 3073 bytes",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(3073, 'A') + "</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "rsa private key text is over 3072 bytes");
         EXPECT_EQ(r.rsa().privateKeyLen, 0u);
         EXPECT_EQ(r.rsa().numberOfCertificates, 0u);
       }},
      {"a private key that grows past 3072 bytes, and nothing stored after",
       document("<Key algorithm=\"ecdsa\"><PrivateKey>" + std::string(3000, 'A') + "\n" + std::string(100, 'B') +
                "</PrivateKey><PrivateKey>C</PrivateKey><NumberOfCertificates>1</NumberOfCertificates>" +
                certElement("D") + "</Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "ecdsa private key text is over 3072 bytes");
         EXPECT_EQ(privateKeyOf(r.ec()), std::string(3000, 'A') + "\n");
         EXPECT_EQ(r.ec().numberOfCertificates, 1u);
         EXPECT_EQ(r.ec().certificates[0].len, 0u);
       }},
      {"a line longer than any line kept",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(kMaxLineBytes + 10, 'A') + "</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "rsa private key text is over 3072 bytes");
         EXPECT_EQ(r.rsa().privateKeyLen, 0u);
       }},
      {"indentation does not count toward the longest line kept",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(kMaxLineBytes, ' ') + "A</PrivateKey></Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "");
         EXPECT_EQ(privateKeyOf(r.rsa()), "A");
       }},
      {"a certificate of over 3072 bytes",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>1</NumberOfCertificates>" +
                certElement(std::string(3100, 'A')) + "</Key>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "ecdsa certificate 0 text is over 3072 bytes");
         EXPECT_EQ(r.ec().certificates[0].len, 0u);
       }},
      {"a certificate at slot 8",
       [] {
         std::string body = "<Key algorithm=\"ecdsa\"><NumberOfCertificates>0</NumberOfCertificates>\n";
         for (int i = 0; i < 9; ++i) body += certElement("C" + std::to_string(i));
         return document(body + "</Key>\n");
       }(),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.last().notes.refusal, "ecdsa certificate at slot 8; at most 8 fit");
         EXPECT_EQ(certOf(r.ec(), 0), "C0");
         EXPECT_EQ(certOf(r.ec(), 7), "C7");
         EXPECT_EQ(r.state.selection.certificateIndex, 9);
         EXPECT_TRUE(allZero(&r.rsa(), sizeof(KeyBlock)));  // slot 8 would lie there
       }},
  };
}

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

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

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

TEST_F(ReaderTest, LargeDocumentStoresEveryPemExactly) {
  const ReadOutcome r = fullRead(largeDocument(), 7);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(privateKeyOf(r.rsa()), "\n" + test::rsaTestKey().keyPem);
  EXPECT_EQ(privateKeyOf(r.ec()), "\n" + test::ecTestKey().keyPem);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(certOf(r.rsa(), i), "\n" + test::rsaTestKey().certPems[i]);
    EXPECT_EQ(certOf(r.ec(), i), "\n" + test::ecTestKey().certPems[i]);
  }
  EXPECT_EQ(r.ec().numberOfCertificates, 3u);
  EXPECT_EQ(r.last().notes.refusal, "");
}

TEST_F(ReaderTest, PrescanReadsTheFirstCountPieceOfTheFirst512Bytes) {
  const std::string lead = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n";
  const std::string filler = "<Filler>" + std::string(600, 'f') + "</Filler>\n";
  std::string cutCount = lead + "<Pad>";  // "<NumberOfKeyboxes>12" ends at byte 512
  cutCount += std::string(512 - cutCount.size() - 6 - 20, 'p') + "</Pad>" + "<NumberOfKeyboxes>12";
  cutCount += "3</NumberOfKeyboxes>\n</KeyboxFile>\n";
  struct Case {
    const char* what;
    std::string xml;
    int32_t before;
    int32_t expected;
    std::string out;
  } cases[] = {
      {"a count in a document cut at 512 bytes", lead + "<NumberOfKeyboxes>4</NumberOfKeyboxes>\n" + filler, 9, 4, ""},
      {"a count after byte 512 leaves the count as it was",
       lead + filler + "<NumberOfKeyboxes>4</NumberOfKeyboxes>\n</KeyboxFile>\n", 9, 9, ""},
      {"a count on a line of its own", lead + "<NumberOfKeyboxes>\n4\n</NumberOfKeyboxes>\n</KeyboxFile>\n", 9, 0, ""},
      {"only the first piece", lead + "<NumberOfKeyboxes>5&#10;7</NumberOfKeyboxes>\n</KeyboxFile>\n", 9, 5, ""},
      {"no count at all", lead + "</KeyboxFile>\n", 3, 3, ""},
      {"a count over 128 bytes warns",
       lead + "<NumberOfKeyboxes>" + std::string(128, '0') + "6</NumberOfKeyboxes>\n</KeyboxFile>\n", 0, 6, kWarning},
      {"a count cut by byte 512", cutCount, 0, 12, ""},
      {"an empty file", "", 3, 3, ""},
  };
  ASSERT_EQ(cutCount.find("12"), 510u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state = ReaderState();
    state.keynum = c.before;
    const ReadOutcome r = prescan(c.xml);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_EQ(state.keynum, c.expected);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");  // parse errors of the pre-scan are expected
  }
}

TEST_F(ReaderTest, PrescanReadsFromTheCurrentPosition) {
  FilePtr file = fileWith("garbage<KeyboxFile><NumberOfKeyboxes>6</NumberOfKeyboxes></KeyboxFile>");
  ASSERT_EQ(std::fseek(file.get(), 7, SEEK_SET), 0);
  Printout messages;
  EXPECT_EQ(parseKeyboxNum(state, file.get(), &messages), 6);
}

// The pre-scan hands on no keybox, but its tags move the carried state as a
// full read's do: the full read that follows starts from there.
TEST_F(ReaderTest, PrescanCarriesTheKeyBlockAndSlotIntoTheFullRead) {
  const std::string xml =
      "<KeyboxFile><NumberOfKeyboxes>1</NumberOfKeyboxes><Keybox DeviceID=\"dev\"><Key algorithm=\"rsa\">"
      "<Certificate format=\"pem\">C</Certificate></Key></Keybox></KeyboxFile>";
  const ReadOutcome scan = prescan(xml);
  EXPECT_EQ(scan.result, 1);
  EXPECT_EQ(scan.out, "");
  EXPECT_EQ(state.selection.key, KeyChoice::kRsa);
  EXPECT_EQ(state.selection.certificateIndex, 1);

  // Text before any Key of the next document lands in the carried block and slot.
  const ReadOutcome r = fullRead(document("<Certificate>D</Certificate>\n"));
  EXPECT_EQ(certOf(r.rsa(), 1), "D");
  EXPECT_EQ(state.selection.certificateIndex, 2);
}

// From here on documents hold Keybox elements, each handed on as a value.

std::string keyboxRecordOf(const ParsedKeybox& k) {
  return std::string(reinterpret_cast<const char*>(&k.record), sizeof k.record);
}

TEST_F(ReaderTest, EveryKeyboxIsHandedOnWithItsPlace) {
  for (int32_t declared : {2, 3}) {
    SCOPED_TRACE(declared);
    state = ReaderState();
    const ReadOutcome r = fullRead(test::dataFileXml(declared, {keybox("dev-a"), keybox("dev-b")}));
    EXPECT_EQ(r.result, recordsOf(declared));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.keyboxes.size(), 2u);
    for (int32_t i = 0; i < 2; ++i) {
      const ParsedKeybox& k = *r.keyboxes[static_cast<size_t>(i)];
      EXPECT_EQ(k.notes.deviceId, i == 0 ? "dev-a" : "dev-b");
      EXPECT_EQ(k.dataFile, 3u);
      EXPECT_EQ(k.index, i);
      EXPECT_EQ(k.declared, declared);
      EXPECT_EQ(privateKeyOf(k.record.rsaKey), "\n" + test::rsaTestKey().keyPem);
      EXPECT_EQ(k.record.ecdsaKey.numberOfCertificates, 3u);
    }
    EXPECT_EQ(r.read.found, 2);
    EXPECT_EQ(r.read.declared, declared);
    EXPECT_EQ(r.out, declared != 2 ? countMessage(declared, 2) : "");
    EXPECT_EQ(r.read.dataFileError, declared != 2);
    // The count message is the read's last word, after the last keybox.
    EXPECT_EQ(r.last().before.textOf(Stream::kStdout), r.out);
  }
}

TEST_F(ReaderTest, MessagesComeBeforeTheKeyboxTheyArose) {
  std::string second = keybox("dev-b");
  second.replace(second.find("<NumberOfCertificates>3<"), 24, "<NumberOfCertificates>000000003<");
  const std::string xml =
      "<KeyboxFile><NumberOfKeyboxes>" + std::string(130, '0') + "2</NumberOfKeyboxes>\n" + keybox("dev-a") + second +
      "<NumberOfKeyboxes>" + std::string(129, ' ') + "2</NumberOfKeyboxes></KeyboxFile>\n";
  const ReadOutcome r = fullRead(xml);
  ASSERT_EQ(r.keyboxes.size(), 2u);
  EXPECT_EQ(r.keyboxes[0]->before.textOf(Stream::kStdout), kWarning);
  EXPECT_EQ(r.keyboxes[1]->before.textOf(Stream::kStdout), kWarning);
  EXPECT_EQ(r.last().before.textOf(Stream::kStdout), kWarning);
  EXPECT_EQ(r.out, std::string(kWarning) + kWarning + kWarning);
}

TEST_F(ReaderTest, CountOnALineOfItsOwnWithOneKeybox) {
  const std::string xml = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n  <NumberOfKeyboxes>\n    1\n  </NumberOfKeyboxes>\n" +
                          keybox("dev-a") + "</KeyboxFile>\n";
  EXPECT_EQ(prescan(xml).result, 0);
  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, countMessage(0, 1));
  EXPECT_EQ(r.keyboxes.size(), 1u);
}

TEST_F(ReaderTest, ParseErrorInTheSecondKeybox) {
  std::string broken = keybox("dev-b");
  broken.replace(broken.find("</PrivateKey>"), 13, "</PrivateKee>");
  const std::string xml = test::dataFileXml(2, {keybox("dev-a"), broken});
  const size_t at = xml.find("</PrivateKee>");
  const size_t line = 1 + static_cast<size_t>(std::count(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(at), '\n'));

  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(xmlErrorOf(r), "mismatched tag at line " + std::to_string(line) + " \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.keyboxes.size(), 1u);  // the broken one is never handed on
  EXPECT_EQ(r.keyboxes[0]->notes.deviceId, "dev-a");
  EXPECT_TRUE(r.read.dataFileError);
}

TEST_F(ReaderTest, DeviceIdRules) {
  // A second DeviceID inside a keybox must repeat the first, which names it.
  std::string overwritten = keybox("device-long");
  overwritten.replace(overwritten.find("<Key algorithm=\"ecdsa\">"), 23, "<Key algorithm=\"ecdsa\" DeviceID=\"XY\">");
  std::string fromKey = keybox("unused");
  fromKey.replace(fromKey.find(" DeviceID=\"unused\""), 18, "");
  fromKey.replace(fromKey.find("<Key algorithm=\"rsa\">"), 21, "<Key algorithm=\"rsa\" DeviceID=\"kb\">");
  std::string xml = test::dataFileXml(2, {overwritten, fromKey});
  xml.replace(xml.find("<KeyboxFile>"), 12, "<KeyboxFile DeviceID=\"root-identifier\">");

  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.keyboxes.size(), 2u);
  EXPECT_EQ(r.keyboxes[0]->notes.deviceId, "device-long");
  EXPECT_EQ(text(r.keyboxes[0]->record.deviceID, 12), std::string("device-long\0", 12));
  EXPECT_EQ(r.keyboxes[0]->notes.refusal, "a second device identifier \"XY\" differs from \"device-long\"");
  EXPECT_EQ(r.keyboxes[1]->notes.refusal, "");
  EXPECT_EQ(r.keyboxes[1]->notes.deviceId, "kb");  // the root's identifier went with the Keybox start tag
  EXPECT_TRUE(allZero(r.keyboxes[1]->record.deviceID + 2, kDeviceIdSize - 2));
}

// Whatever elements outside a keybox store (key text, a count, an
// identifier and its refusal, a warning) never reaches the next keybox, be it
// the read's first or one after another.
TEST_F(ReaderTest, MarkupBetweenKeyboxesNeverReachesTheNext) {
  const std::string between = "<Key algorithm=\"rsa\"><PrivateKey format=\"pem\">JUNK</PrivateKey>"
                              "<NumberOfCertificates>5</NumberOfCertificates></Key>\n<Note DeviceID=\"" +
                              std::string(40, 'j') + "\"/>\n<Key/>\n";
  const ReadOutcome alone = fullRead(test::dataFileXml(1, {keybox("good")}));
  ASSERT_EQ(alone.keyboxes.size(), 1u);
  const ParsedKeybox& expected = *alone.keyboxes[0];
  state = ReaderState();
  const ReadOutcome r = fullRead(test::dataFileXml(2, {between + keybox("good"), between + keybox("good")}));
  ASSERT_EQ(r.keyboxes.size(), 2u);
  for (const auto& k : r.keyboxes) {
    EXPECT_EQ(keyboxRecordOf(*k), keyboxRecordOf(expected));
    EXPECT_EQ(k->notes.deviceId, "good");
    EXPECT_EQ(k->notes.refusal, "");
    EXPECT_EQ(k->notes.warnings, expected.notes.warnings);
  }
  EXPECT_EQ(r.err, "");
}

TEST_F(ReaderTest, RefusedKeyboxLeavesTheNextOneClean) {
  std::string longPem = keybox("big-key");
  longPem.replace(longPem.find("-----BEGIN"), 0, std::string(3100, 'A') + "\n");
  std::string nineCerts = keybox("nine-certs");
  const std::string extra = "<Certificate format=\"pem\">X</Certificate>\n";
  std::string six;
  for (int i = 0; i < 6; ++i) six += extra;
  nineCerts.replace(nineCerts.rfind("</CertificateChain>"), 0, six);
  struct Case {
    std::string keybox;
    std::string refusal;
  } cases[] = {
      {keybox(std::string(40, 'i')), "device identifier is 40 bytes; at most 32 fit"},
      {longPem, "ecdsa private key text is over 3072 bytes"},
      {nineCerts, "rsa certificate at slot 8; at most 8 fit"},
  };

  const std::string alone = keyboxRecordOf(*fullRead(test::dataFileXml(1, {keybox("good")})).keyboxes.at(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    state = ReaderState();
    const ReadOutcome r = fullRead(test::dataFileXml(2, {c.keybox, keybox("good")}));
    ASSERT_EQ(r.keyboxes.size(), 2u);
    EXPECT_EQ(r.keyboxes[0]->notes.refusal, c.refusal);
    EXPECT_EQ(r.keyboxes[1]->notes.refusal, "");
    EXPECT_EQ(keyboxRecordOf(*r.keyboxes[1]), alone);
    EXPECT_EQ(r.err, "");  // a refusal is the keybox's, not the reader's message
    EXPECT_EQ(r.result, recordsOf(2));
  }
}

}  // namespace
}  // namespace qx
