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

#include "carecord/convert.h"
#include "testutil.h"

namespace qx {
namespace {

using test::CaptureFd;

constexpr uint32_t kRecordBytes = 55488;
constexpr int32_t kHeaderSize = 12576;
constexpr size_t kKeyFileBytes = 49580;
const uint8_t kRunKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kWarning[] = "warning: too many keys in a file.";

std::string countMessage(int32_t declared, int32_t found) {
  return "Error: the number of keys is not equal to                total keys in keybox.xml." +
         std::to_string(declared) + ":" + std::to_string(found);
}

int32_t recordsOf(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) * kRecordBytes); }

void resetReaderState() {
  initElm();
  keyboxindex = -1;
  keynum = 0;
  certificate_index = 0;
  key = nullptr;
  paeskey = nullptr;
  header_seek = 0;
  runTally = RunTally();
  lastReadErrno = 0;
  readerChunkSize = kDefaultReaderChunkSize;
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

/// An unnamed temporary file holding content, positioned at its end.
FilePtr fileWith(const std::string& content) {
  FilePtr file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(content.data(), 1, content.size(), file.get()) != content.size() ||
      std::fflush(file.get()) != 0) {
    throw std::runtime_error("cannot make a temporary file");
  }
  return file;
}

/// What a read returned and printed.
struct ReadOutcome {
  int32_t result;
  std::string out;
  std::string err;
};

ReadOutcome fullRead(std::FILE* file, size_t chunk = kDefaultReaderChunkSize) {
  readerChunkSize = chunk;
  CaptureFd out(1), err(2);
  const int32_t result = parseKeyboxData(file, kRunKey, kHeaderSize);
  ReadOutcome outcome{result, out.finish(), err.finish()};
  readerChunkSize = kDefaultReaderChunkSize;
  return outcome;
}

ReadOutcome fullRead(const std::string& xml, size_t chunk = kDefaultReaderChunkSize) {
  FilePtr file = fileWith(xml);  // left at its end: the read starts from the beginning anyway
  return fullRead(file.get(), chunk);
}

ReadOutcome prescan(const std::string& xml) {
  FilePtr file = fileWith(xml);
  std::rewind(file.get());
  CaptureFd out(1), err(2);
  const int32_t result = parseKeyboxNum(file.get());
  return ReadOutcome{result, out.finish(), err.finish()};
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

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { resetReaderState(); }
  void TearDown() override { resetReaderState(); }
};

TEST(StrTrimTest, TrimsSpacesAndTabsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  \tabc def\t  ", "abc def"}, {"abc", "abc"},         {" \t \t", ""},
      {"", ""},                       {"\r\n  x  \n", "\r\n  x  \n"}, {"\t-----END-----\r", "-----END-----\r"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s", c.in);
    EXPECT_EQ(strTrim(buffer), buffer);
    EXPECT_STREQ(buffer, c.out) << '"' << c.in << '"';
  }
}

/// A document without Keybox elements: the record stays filled after the
/// read, so the case can look at what the reader stored.
struct DocumentCase {
  const char* what;
  std::string xml;
  std::function<void(const ReadOutcome&)> check;
};

std::vector<DocumentCase> documentCases() {
  const KeyBlock& rsa = keyBox.rsaKey;
  const KeyBlock& ec = keyBox.ecdsaKey;
  return {
      {"a count on a line of its own reads 0",
       document("  <NumberOfKeyboxes>\n    2\n  </NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, 0);
         EXPECT_EQ(keynum, 0);
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(runTally.dataFilesWithErrors, 0u);
       }},
      {"a count on its tag line differs from the keyboxes found",
       document("  <NumberOfKeyboxes>2</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, recordsOf(2));
         EXPECT_EQ(r.out, countMessage(2, 0));
         EXPECT_EQ(runTally.dataFilesWithErrors, 1u);
       }},
      {"no count and no keybox", "<KeyboxFile/>",
       [](const ReadOutcome& r) {
         EXPECT_EQ(r.result, 0);
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(r.err, "");
         EXPECT_EQ(paeskey, nullptr);
         EXPECT_EQ(header_seek, 0);
       }},
      {"more certificates than declared",
       document("<Key algorithm=\"rsa\">\n<NumberOfCertificates>2</NumberOfCertificates>\n" + certElement("A") +
                certElement("B") + certElement("C") + "</Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(rsa.algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(rsa.numberOfCertificates, 2u);
         EXPECT_EQ(certificate_index, 3);
         EXPECT_EQ(certOf(rsa, 0), "A");
         EXPECT_EQ(certOf(rsa, 1), "B");
         EXPECT_EQ(certOf(rsa, 2), "C");
         EXPECT_EQ(rsa.certificates[2].format, KEY_FORMAT_PEM);
         EXPECT_EQ(rsa.certificates[3].len, 0u);
         EXPECT_TRUE(allZero(&ec, sizeof ec));
       }},
      {"certificates before their count take the slots after the last key's",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>3</NumberOfCertificates>\n" + certElement("A") +
                certElement("B") + certElement("C") + "</Key>\n<Key algorithm=\"rsa\">\n" + certElement("D") +
                certElement("E") + certElement("F") + "<NumberOfCertificates>3</NumberOfCertificates>\n</Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(certOf(ec, 2), "C");
         for (size_t slot = 0; slot < 3; ++slot) {
           EXPECT_EQ(rsa.certificates[slot].len, 0u);
           EXPECT_EQ(rsa.certificates[slot].format, 0);
         }
         EXPECT_EQ(certOf(rsa, 3), "D");
         EXPECT_EQ(certOf(rsa, 5), "F");
         EXPECT_EQ(rsa.numberOfCertificates, 3u);
         EXPECT_EQ(certificate_index, 0);
       }},
      {"an unknown algorithm between the known keys stores nothing",
       document("<Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\">E</PrivateKey>"
                "<NumberOfCertificates>1</NumberOfCertificates></Key>\n"
                "<Key algorithm=\"dsa\"><PrivateKey format=\"pem\">X</PrivateKey>"
                "<NumberOfCertificates>5</NumberOfCertificates>" +
                certElement("Y") + "</Key>\n<Key algorithm=\"rsa\"><PrivateKey format=\"pem\">R</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(privateKeyOf(ec), "E");
         EXPECT_EQ(ec.numberOfCertificates, 1u);
         EXPECT_EQ(ec.certificates[0].len, 0u);
         EXPECT_EQ(ec.certificates[0].format, 0);
         EXPECT_EQ(privateKeyOf(rsa), "R");
         EXPECT_EQ(rsa.algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(rsa.numberOfCertificates, 0u);
         EXPECT_EQ(key, &keyBox.rsaKey);
         EXPECT_EQ(certificate_index, 1);  // the unknown key's count reset nothing; its end tag counts
       }},
      {"text before the first Key is ignored",
       document("<PrivateKey format=\"pem\">X</PrivateKey><NumberOfCertificates>2</NumberOfCertificates>" +
                certElement("Y") + "<Key algorithm=\"rsa\"/>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(rsa.algorithm, KEY_ALGO_RSA);
         EXPECT_EQ(rsa.privateKeyLen, 0u);
         EXPECT_EQ(rsa.privateKeyFormat, 0);
         EXPECT_EQ(rsa.numberOfCertificates, 0u);
         EXPECT_EQ(rsa.certificates[0].format, 0);
         EXPECT_TRUE(allZero(&ec, sizeof ec));
       }},
      {"CRLF line ends and indented PEM",
       document("<Key algorithm=\"rsa\">\r\n  <PrivateKey format=\"pem\">\r\n"
                "    -----BEGIN RSA PRIVATE KEY-----\r\n    TUlJ \t\r\n\t\tQUJD\r\n"
                "    -----END RSA PRIVATE KEY-----\r\n  </PrivateKey>\r\n</Key>\r\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(privateKeyOf(rsa), "\n-----BEGIN RSA PRIVATE KEY-----\nTUlJ\nQUJD\n-----END RSA PRIVATE KEY-----\n");
         EXPECT_EQ(rsa.privateKeyFormat, KEY_FORMAT_PEM);
       }},
      {"only text before an element's first child is read",
       document("<Key algorithm=\"rsa\"><PrivateKey>AB<Wrap/>CD\n</PrivateKey>EF</Key>\n"),
       [&](const ReadOutcome&) { EXPECT_EQ(privateKeyOf(rsa), "AB"); }},
      {"two PrivateKey elements concatenate",
       document("<Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\">AB</PrivateKey><PrivateKey>CD</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(privateKeyOf(ec), "ABCD");
         EXPECT_EQ(ec.privateKeyFormat, KEY_FORMAT_PEM);
       }},
      {"a shorter DeviceID overwrites the start of the longer",
       document("<Group DeviceID=\"abcdefgh\"><Key algorithm=\"rsa\" DeviceID=\"xy\"/></Group>\n"),
       [](const ReadOutcome&) {
         EXPECT_EQ(text(keyBox.deviceID, 8), "xycdefgh");
         EXPECT_TRUE(allZero(keyBox.deviceID + 8, kDeviceIdSize - 8));
         EXPECT_EQ(keyboxNotes.deviceId, "xycdefgh");
         EXPECT_EQ(keyboxNotes.refusal, "");
       }},
      {"names and values that differ in case are not the known ones",
       document("<key algorithm=\"rsa\"><PrivateKey format=\"pem\">X</PrivateKey></key>\n"
                "<Key algorithm=\"RSA\"/><Key Algorithm=\"rsa\"/><numberofkeyboxes>5</numberofkeyboxes>\n"
                "<Key algorithm=\"ecdsa\"><privatekey>Y</privatekey><PrivateKey format=\"PEM\">Z</PrivateKey>"
                "<certificate format=\"pem\">W</certificate><Keybox_ DeviceID=\"d\"/></Key>\n"),
       [&](const ReadOutcome& r) {
         EXPECT_TRUE(allZero(&rsa, sizeof rsa));
         EXPECT_EQ(privateKeyOf(ec), "Z");
         EXPECT_EQ(ec.privateKeyFormat, 0);
         EXPECT_EQ(ec.certificates[0].len, 0u);
         EXPECT_EQ(certificate_index, 0);
         EXPECT_EQ(keyboxindex, -1);
         EXPECT_EQ(keynum, 0);
         EXPECT_EQ(r.out, "");
       }},
      {"a nine-character certificate count warns",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>000000002</NumberOfCertificates></Key>\n"),
       [&](const ReadOutcome& r) {
         EXPECT_EQ(r.out, kWarning);
         EXPECT_EQ(ec.numberOfCertificates, 2u);
       }},
      {"an eight-character certificate count does not",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>00000002</NumberOfCertificates></Key>\n"),
       [&](const ReadOutcome& r) {
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(ec.numberOfCertificates, 2u);
       }},
      {"the indentation of a count is part of its length",
       document("<Key algorithm=\"rsa\"><NumberOfCertificates>        2</NumberOfCertificates></Key>\n"),
       [&](const ReadOutcome& r) {
         EXPECT_EQ(r.out, kWarning);
         EXPECT_EQ(rsa.numberOfCertificates, 2u);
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
         EXPECT_EQ(keynum, INT32_MAX);
         EXPECT_EQ(r.result, recordsOf(INT32_MAX));
         EXPECT_EQ(r.out, countMessage(INT32_MAX, 0));
       }},
      {"a huge negative keybox count saturates",
       document("<NumberOfKeyboxes> -99999999999999999999x</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(keynum, INT32_MIN);
         EXPECT_EQ(r.result, recordsOf(INT32_MIN));
       }},
      {"certificate counts are stored unsigned",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>-1</NumberOfCertificates></Key>\n"
                "<Key algorithm=\"rsa\"><NumberOfCertificates>4294967297</NumberOfCertificates></Key>\n"),
       [&](const ReadOutcome& r) {
         EXPECT_EQ(ec.numberOfCertificates, 0xffffffffu);
         EXPECT_EQ(rsa.numberOfCertificates, 0x7fffffffu);
         EXPECT_EQ(r.out, kWarning);
       }},
      {"a count longer than any line kept is read whole",
       document("<NumberOfKeyboxes>" + std::string(kMaxLineBytes + 100, '0') + "2</NumberOfKeyboxes>\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(keynum, 2);
         EXPECT_EQ(r.out, kWarning + countMessage(2, 0));
       }},
      {"a line is one piece across entity references and CDATA",
       document("<NumberOfKeyboxes>1&#50;</NumberOfKeyboxes>\n<Key algorithm=\"rsa\">"
                "<PrivateKey>  A&amp;B \t</PrivateKey><PrivateKey><![CDATA[  C  \n  D]]></PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keynum, 12);
         EXPECT_EQ(privateKeyOf(rsa), "A&BC\nD");
       }},
      {"a line break in a count starts a new piece, and the last one decides",
       document("<NumberOfKeyboxes>5&#10;7</NumberOfKeyboxes>\n"), [](const ReadOutcome&) { EXPECT_EQ(keynum, 7); }},
      {"an element name longer than 511 bytes is no known name",
       document("<Keybox" + std::string(600, 'x') + " DeviceID=\"dev\">text</Keybox" + std::string(600, 'x') +
                ">\n<" + std::string(5000, 'K') + ">x</" + std::string(5000, 'K') + ">\n"),
       [](const ReadOutcome& r) {
         EXPECT_EQ(keyboxindex, -1);
         EXPECT_EQ(text(keyBox.deviceID, 4), std::string("dev\0", 4));  // DeviceID works on any element
         EXPECT_EQ(r.err, "");
       }},
  };
}

TEST_F(ReaderTest, DocumentEdgeCases) {
  for (const DocumentCase& c : documentCases()) {
    SCOPED_TRACE(c.what);
    resetReaderState();
    c.check(fullRead(c.xml));
  }
}

/// A document that breaks a limit of the record: the keybox is refused and
/// nothing is stored past the field.
std::vector<DocumentCase> limitCases() {
  const KeyBlock& rsa = keyBox.rsaKey;
  const KeyBlock& ec = keyBox.ecdsaKey;
  const std::string id32 = "0123456789abcdef0123456789ABCDEF";
  return {
      {"an identifier of 33 bytes", document("<Key algorithm=\"rsa\" DeviceID=\"" + id32 + "X\"/>\n"),
       [=](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "device identifier is 33 bytes; at most 32 fit");
         EXPECT_EQ(text(keyBox.deviceID, kDeviceIdSize), id32);
         EXPECT_EQ(keyboxNotes.deviceId, id32 + "X");
         EXPECT_EQ(keyBox.ecdsaKey.algorithm, 0);
       }},
      {"an identifier of 32 bytes fits", document("<Key algorithm=\"rsa\" DeviceID=\"" + id32 + "\"/>\n"),
       [=](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "");
         EXPECT_EQ(text(keyBox.deviceID, kDeviceIdSize), id32);
       }},
      {"a private key of 3072 bytes fits",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(3072, 'A') + "</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "");
         EXPECT_EQ(rsa.privateKeyLen, 3072u);
       }},
      {"a private key line of 3073 bytes",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(3073, 'A') + "</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "rsa private key text is over 3072 bytes");
         EXPECT_EQ(rsa.privateKeyLen, 0u);
         EXPECT_EQ(rsa.numberOfCertificates, 0u);
       }},
      {"a private key that grows past 3072 bytes, and nothing stored after",
       document("<Key algorithm=\"ecdsa\"><PrivateKey>" + std::string(3000, 'A') + "\n" + std::string(100, 'B') +
                "</PrivateKey><PrivateKey>C</PrivateKey><NumberOfCertificates>1</NumberOfCertificates>" +
                certElement("D") + "</Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "ecdsa private key text is over 3072 bytes");
         EXPECT_EQ(privateKeyOf(ec), std::string(3000, 'A') + "\n");
         EXPECT_EQ(ec.numberOfCertificates, 1u);
         EXPECT_EQ(ec.certificates[0].len, 0u);
       }},
      {"a line longer than any line kept",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(kMaxLineBytes + 10, 'A') + "</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "rsa private key text is over 3072 bytes");
         EXPECT_EQ(rsa.privateKeyLen, 0u);
       }},
      {"indentation does not count toward the longest line kept",
       document("<Key algorithm=\"rsa\"><PrivateKey>" + std::string(kMaxLineBytes, ' ') + "A</PrivateKey></Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "");
         EXPECT_EQ(privateKeyOf(rsa), "A");
       }},
      {"a certificate of over 3072 bytes",
       document("<Key algorithm=\"ecdsa\"><NumberOfCertificates>1</NumberOfCertificates>" +
                certElement(std::string(3100, 'A')) + "</Key>\n"),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "ecdsa certificate 0 text is over 3072 bytes");
         EXPECT_EQ(ec.certificates[0].len, 0u);
       }},
      {"a certificate at slot 8",
       [] {
         std::string body = "<Key algorithm=\"ecdsa\"><NumberOfCertificates>0</NumberOfCertificates>\n";
         for (int i = 0; i < 9; ++i) body += certElement("C" + std::to_string(i));
         return document(body + "</Key>\n");
       }(),
       [&](const ReadOutcome&) {
         EXPECT_EQ(keyboxNotes.refusal, "ecdsa certificate at slot 8; at most 8 fit");
         EXPECT_EQ(certOf(ec, 0), "C0");
         EXPECT_EQ(certOf(ec, 7), "C7");
         EXPECT_EQ(certificate_index, 9);
         EXPECT_TRUE(allZero(&rsa, sizeof rsa));  // slot 8 would lie there
       }},
  };
}

TEST_F(ReaderTest, LimitsRefuseWithoutOverflow) {
  for (const DocumentCase& c : limitCases()) {
    SCOPED_TRACE(c.what);
    resetReaderState();
    const ReadOutcome r = fullRead(c.xml);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    c.check(r);
  }
}

TEST_F(ReaderTest, CertificateIndexOutsideTheSlotsWritesNothing) {
  certificate_index = -1;  // as after 2^31 certificates
  fullRead(document("<Key algorithm=\"rsa\">" + certElement("X") + "</Key>\n"));
  EXPECT_EQ(keyboxNotes.refusal, "rsa certificate at slot -1; at most 8 fit");
  EXPECT_TRUE(allZero(&keyBox.rsaKey.privateKeyPem, sizeof keyBox.rsaKey.privateKeyPem));
  EXPECT_EQ(keyBox.rsaKey.numberOfCertificates, 0u);
  EXPECT_TRUE(allZero(&keyBox.rsaKey.certificates, sizeof keyBox.rsaKey.certificates));
  EXPECT_EQ(certificate_index, 0);

  certificate_index = INT32_MAX;  // the next end tag wraps instead of overflowing
  fullRead(document("<Certificate/>\n"));
  EXPECT_EQ(certificate_index, INT32_MIN);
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
    resetReaderState();
    const ReadOutcome r = fullRead(c.xml);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // no count message after an error
    EXPECT_EQ(runTally.dataFilesWithErrors, 1u);
    EXPECT_EQ(lastReadErrno, 0);
  }
}

TEST_F(ReaderTest, ReadErrorEndsTheReadQuietly) {
  FilePtr directory(std::fopen(".", "r"), &std::fclose);  // opens, but does not read
  ASSERT_TRUE(directory);
  const ReadOutcome r = fullRead(directory.get());
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(lastReadErrno, EISDIR);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(runTally.dataFilesWithErrors, 1u);

  fullRead(document(""));
  EXPECT_EQ(lastReadErrno, 0);
  EXPECT_EQ(runTally.dataFilesWithErrors, 1u);
}

/// Everything a read leaves behind that a chunking could change.
struct ReadSnapshot {
  ReadOutcome outcome;
  std::vector<uint8_t> record;
  KeyboxNotes notes;
  int32_t keynum, keyboxindex, certificateIndex;
  const KeyBlock* key;
};

ReadSnapshot readInChunks(const std::string& xml, size_t chunk) {
  resetReaderState();
  ReadSnapshot s;
  s.outcome = fullRead(xml, chunk);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&keyBox);
  s.record.assign(bytes, bytes + sizeof keyBox);
  s.notes = keyboxNotes;
  s.keynum = keynum;
  s.keyboxindex = keyboxindex;
  s.certificateIndex = certificate_index;
  s.key = key;
  return s;
}

TEST_F(ReaderTest, ChunkingNeverShows) {
  std::vector<std::string> documents;
  for (const DocumentCase& c : documentCases()) documents.push_back(c.xml);
  for (const DocumentCase& c : limitCases()) documents.push_back(c.xml);
  documents.push_back("");
  documents.push_back(document("<NumberOfKeyboxes>2</NumberOfKeyboxes>\n<Key>\n</Wrong>\n"));
  documents.push_back(largeDocument());

  for (const std::string& xml : documents) {
    SCOPED_TRACE(xml.substr(0, 160));
    const ReadSnapshot whole = readInChunks(xml, xml.size() + 1);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk));
      const ReadSnapshot s = readInChunks(xml, chunk);
      EXPECT_EQ(s.outcome.result, whole.outcome.result);
      EXPECT_EQ(s.outcome.out, whole.outcome.out);
      EXPECT_EQ(s.outcome.err, whole.outcome.err);
      EXPECT_TRUE(s.record == whole.record);
      EXPECT_EQ(s.notes.deviceId, whole.notes.deviceId);
      EXPECT_EQ(s.notes.refusal, whole.notes.refusal);
      EXPECT_EQ(s.keynum, whole.keynum);
      EXPECT_EQ(s.keyboxindex, whole.keyboxindex);
      EXPECT_EQ(s.certificateIndex, whole.certificateIndex);
      EXPECT_EQ(s.key, whole.key);
    }
  }
}

TEST_F(ReaderTest, LargeDocumentStoresEveryPemExactly) {
  const ReadOutcome r = fullRead(largeDocument(), 7);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(privateKeyOf(keyBox.rsaKey), "\n" + test::rsaTestKey().keyPem);
  EXPECT_EQ(privateKeyOf(keyBox.ecdsaKey), "\n" + test::ecTestKey().keyPem);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(certOf(keyBox.rsaKey, i), "\n" + test::rsaTestKey().certPems[i]);
    EXPECT_EQ(certOf(keyBox.ecdsaKey, i), "\n" + test::ecTestKey().certPems[i]);
  }
  EXPECT_EQ(keyBox.ecdsaKey.numberOfCertificates, 3u);
  EXPECT_EQ(keyboxNotes.refusal, "");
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
    resetReaderState();
    keynum = c.before;
    const ReadOutcome r = prescan(c.xml);
    EXPECT_EQ(r.result, c.expected);
    EXPECT_EQ(keynum, c.expected);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");  // parse errors of the pre-scan are expected
  }
}

TEST_F(ReaderTest, PrescanReadsFromTheCurrentPosition) {
  FilePtr file = fileWith("garbage<KeyboxFile><NumberOfKeyboxes>6</NumberOfKeyboxes></KeyboxFile>");
  ASSERT_EQ(std::fseek(file.get(), 7, SEEK_SET), 0);
  EXPECT_EQ(parseKeyboxNum(file.get()), 6);
}

TEST_F(ReaderTest, PrescanOfAWholeKeyboxWritesNoKeyFile) {
  test::ScopedTempDir dir;
  const ReadOutcome r = prescan(
      "<KeyboxFile><NumberOfKeyboxes>1</NumberOfKeyboxes><Keybox DeviceID=\"dev\"><Key algorithm=\"rsa\">"
      "<PrivateKey format=\"pem\">X</PrivateKey></Key></Keybox></KeyboxFile>");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(test::fileExists("out"));
  EXPECT_EQ(runTally.keyFilesWritten + runTally.keyboxesSkipped + runTally.dataFilesWithErrors, 0u);
  EXPECT_EQ(keyboxindex, 0);  // the tags act on the parse state and the record as in a full read
  EXPECT_EQ(text(keyBox.deviceID, 3), "dev");
  EXPECT_EQ(key, &keyBox.rsaKey);
  EXPECT_EQ(keyBox.rsaKey.privateKeyLen, 0u);  // the pre-scan reads count text only
}

// From here on the Keybox elements are converted and written as key files.

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

/// The CA record of a written key file, or empty when there is none.
std::string recordOfKeyFile(const std::string& id) {
  const std::string path = "out/" + id + ".kdb";
  if (!test::fileExists(path)) return "";
  const std::string file = test::readFile(path);
  EXPECT_EQ(file.size(), kKeyFileBytes);
  return file.substr(static_cast<size_t>(kHeaderSize));
}

std::string skipLine(const std::string& id, const std::string& reason) {
  return "Error: keybox \"" + id + "\" skipped: " + reason + "\n";
}

class ReaderKeyFileTest : public ReaderTest {
 protected:
  test::ScopedTempDir dir_;
};

TEST_F(ReaderKeyFileTest, DeclaredCountIsComparedWithTheKeyboxesFound) {
  for (int32_t declared : {2, 3}) {
    SCOPED_TRACE(declared);
    resetReaderState();
    const ReadOutcome r = fullRead(test::dataFileXml(declared, {keybox("dev-a"), keybox("dev-b")}));
    EXPECT_EQ(r.result, recordsOf(declared));
    EXPECT_EQ(r.err, "");
    EXPECT_NE(recordOfKeyFile("dev-a"), "");
    EXPECT_NE(recordOfKeyFile("dev-b"), "");
    EXPECT_EQ(runTally.keyFilesWritten, 2u);
    EXPECT_EQ(keyboxindex, 1);
    const std::string message = countMessage(declared, 2);
    const bool printed = r.out.size() >= message.size() && r.out.ends_with(message);
    EXPECT_EQ(printed, declared != 2);
    EXPECT_EQ(runTally.dataFilesWithErrors, declared != 2 ? 1u : 0u);
    EXPECT_EQ(paeskey, nullptr);
    EXPECT_EQ(header_seek, 0);
  }
}

TEST_F(ReaderKeyFileTest, CountOnALineOfItsOwnWithOneKeybox) {
  const std::string xml = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n  <NumberOfKeyboxes>\n    1\n  </NumberOfKeyboxes>\n" +
                          keybox("dev-a") + "</KeyboxFile>\n";
  EXPECT_EQ(prescan(xml).result, 0);
  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.out.ends_with(countMessage(0, 1)));
  EXPECT_NE(recordOfKeyFile("dev-a"), "");
}

TEST_F(ReaderKeyFileTest, ParseErrorInTheSecondKeybox) {
  std::string broken = keybox("dev-b");
  broken.replace(broken.find("</PrivateKey>"), 13, "</PrivateKee>");
  const std::string xml = test::dataFileXml(2, {keybox("dev-a"), broken});
  const size_t at = xml.find("</PrivateKee>");
  const size_t line = 1 + static_cast<size_t>(std::count(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(at), '\n'));

  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.err, "mismatched tag at line " + std::to_string(line) + " \n");
  EXPECT_EQ(r.out.find("Error: the number of keys"), std::string::npos);
  EXPECT_NE(recordOfKeyFile("dev-a"), "");
  EXPECT_FALSE(test::fileExists("out/dev-b.kdb"));
  EXPECT_EQ(runTally.keyFilesWritten, 1u);
  EXPECT_EQ(runTally.dataFilesWithErrors, 1u);
}

TEST_F(ReaderKeyFileTest, DeviceIdRules) {
  std::string overwritten = keybox("device-long");
  overwritten.replace(overwritten.find("<Key algorithm=\"ecdsa\">"), 23, "<Key algorithm=\"ecdsa\" DeviceID=\"XY\">");
  std::string fromKey = keybox("unused");
  fromKey.replace(fromKey.find(" DeviceID=\"unused\""), 18, "");
  fromKey.replace(fromKey.find("<Key algorithm=\"rsa\">"), 21, "<Key algorithm=\"rsa\" DeviceID=\"kb\">");
  std::string xml = test::dataFileXml(2, {overwritten, fromKey});
  xml.replace(xml.find("<KeyboxFile>"), 12, "<KeyboxFile DeviceID=\"root-identifier\">");

  const ReadOutcome r = fullRead(xml);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(recordOfKeyFile("XYvice-long"), "");
  EXPECT_NE(recordOfKeyFile("kb"), "");  // the root's identifier went with the Keybox start tag
  EXPECT_EQ(runTally.keyFilesWritten, 2u);
}

TEST_F(ReaderKeyFileTest, RefusedKeyboxLeavesTheNextOneClean) {
  std::string longPem = keybox("big-key");
  longPem.replace(longPem.find("-----BEGIN"), 0, std::string(3100, 'A') + "\n");
  std::string nineCerts = keybox("nine-certs");
  const std::string extra = "<Certificate format=\"pem\">X</Certificate>\n";
  std::string six;
  for (int i = 0; i < 6; ++i) six += extra;
  nineCerts.replace(nineCerts.rfind("</CertificateChain>"), 0, six);
  struct Case {
    std::string keybox;
    std::string stderrLine;
  } cases[] = {
      {keybox(std::string(40, 'i')), skipLine(std::string(40, 'i'), "device identifier is 40 bytes; at most 32 fit")},
      {longPem, skipLine("big-key", "ecdsa private key text is over 3072 bytes")},
      {nineCerts, skipLine("nine-certs", "rsa certificate at slot 8; at most 8 fit")},
  };

  fullRead(test::dataFileXml(1, {keybox("good")}));
  const std::string alone = recordOfKeyFile("good");
  ASSERT_NE(alone, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderrLine);
    resetReaderState();
    test::removeTree("out");
    const ReadOutcome r = fullRead(test::dataFileXml(2, {c.keybox, keybox("good")}));
    EXPECT_EQ(r.err, c.stderrLine);
    EXPECT_EQ(recordOfKeyFile("good"), alone);
    EXPECT_EQ(runTally.keyFilesWritten, 1u);
    EXPECT_EQ(runTally.keyboxesSkipped, 1u);
    EXPECT_EQ(r.result, recordsOf(2));
  }
}

TEST_F(ReaderKeyFileTest, ChunkingGivesTheSameKeyFiles) {
  const std::string xml = test::dataFileXml(2, {keybox("dev-a"), keybox("dev-b")});
  readInChunks(xml, xml.size() + 1);
  const std::string a = recordOfKeyFile("dev-a"), b = recordOfKeyFile("dev-b");
  ASSERT_NE(a, "");
  ASSERT_NE(b, "");
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
    SCOPED_TRACE(chunk);
    test::removeTree("out");
    const ReadSnapshot s = readInChunks(xml, chunk);
    EXPECT_EQ(s.outcome.result, recordsOf(2));
    EXPECT_EQ(recordOfKeyFile("dev-a"), a);
    EXPECT_EQ(recordOfKeyFile("dev-b"), b);
  }
}

}  // namespace
}  // namespace qx
