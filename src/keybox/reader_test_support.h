// What the reader's tests share: a sink that keeps everything a read hands
// on, a read's outcome, small documents, a fixture that carries the
// reader's state from read to read as a run does, and the tables of
// documents.
#ifndef QX_KEYBOX_READER_TEST_SUPPORT_H_
#define QX_KEYBOX_READER_TEST_SUPPORT_H_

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

#include "keybox/reader.h"
#include "keybox/split_reader.h"
#include "testutil.h"


namespace qx::test {

inline constexpr uint32_t kRecordBytes = 55488;
inline constexpr char kWarning[] = "warning: too many keys in a file.";

inline std::string countMessage(int32_t declared, int32_t found) {
  return "Error: the number of keys is not equal to                total keys in keybox.xml." +
         std::to_string(declared) + ":" + std::to_string(found);
}

/// The read's result for a declared count: that many records, in 32-bit
/// arithmetic as the format gives it.
inline int32_t recordsOf(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) * kRecordBytes); }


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
inline std::string messagesOf(const CollectingSink& sink, Stream stream) {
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
inline std::string xmlErrorOf(const ReadOutcome& r) {
  if (r.read.xmlError.empty()) return "";
  return r.read.xmlError + " at line " + std::to_string(r.read.xmlErrorLine) + " \n";
}

inline std::string text(const uint8_t* field, uint32_t len) { return std::string(reinterpret_cast<const char*>(field), len); }
inline std::string privateKeyOf(const KeyBlock& block) { return text(block.privateKeyPem, block.privateKeyLen); }
inline std::string certOf(const KeyBlock& block, size_t slot) {
  return text(block.certificates[slot].pem, block.certificates[slot].len);
}

inline bool allZero(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

/// A data file around body: declaration, root element, and the body's lines.
inline std::string document(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<KeyboxFile>\n" + body + "</KeyboxFile>\n";
}

inline std::string certElement(const std::string& pem) { return "<Certificate format=\"pem\">" + pem + "</Certificate>\n"; }

/// PEM text as an indenting editor writes it: every line indented, with eol.
inline std::string indentedPem(const std::string& pem, const std::string& indent, const std::string& eol) {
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
inline std::string largeDocument() {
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

/// A keybox of the test keys with identifier id.
inline std::string keybox(const std::string& id) { return keyboxXml(id, rsaTestKey(), ecTestKey()); }

/// A document without Keybox elements: the record stays filled after the
/// read, so the case can look at what the reader stored.
struct DocumentCase {
  const char* what;
  std::string xml;
  std::function<void(const ReadOutcome&)> check;
};

/// Documents of the reader's edge cases, each with what the read must
/// leave.
std::vector<DocumentCase> documentCases();

/// A document that breaks a limit of the record: the keybox is refused and
/// nothing is stored past the field.
std::vector<DocumentCase> limitCases();

}  // namespace qx::test

#endif  // QX_KEYBOX_READER_TEST_SUPPORT_H_
