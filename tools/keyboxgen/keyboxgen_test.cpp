#include <expat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "document.h"
#include "gen_options.h"
#include "ordered_writer.h"
#include "output_sink.h"
#include "testutil.h"

namespace qx::gen {
namespace {

using test::runProcess;

const std::string kTool = QX_KEYBOXGEN_PATH;

// ---- Reading a generated document back -------------------------------------

/// One Key element as a reader of the document sees it, texts unindented.
struct ParsedKey {
  std::string algorithm;
  std::string keyPem;
  std::string count;
  std::vector<std::string> certPems;
};

struct ParsedKeybox {
  std::string deviceId;
  std::vector<ParsedKey> keys;
};

struct ParsedDocument {
  bool wellFormed = false;
  std::string declared;
  std::vector<ParsedKeybox> keyboxes;
};

// Each line without its indentation, followed by one line feed; blank lines
// dropped. What a PEM reader needs and what the packer's reader stores.
std::string unindent(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string::npos) out += line.substr(first, line.find_last_not_of(" \t\r") - first + 1) + "\n";
    pos = end + 1;
  }
  return out;
}

struct ParseState {
  ParsedDocument* doc = nullptr;
  std::string text;
  bool collecting = false;
};

void onStart(void* data, const char* name, const char** atts) {
  auto* st = static_cast<ParseState*>(data);
  std::string n = name;
  auto attr = [&](const char* wanted) {
    for (int i = 0; atts[i] != nullptr; i += 2)
      if (std::string(atts[i]) == wanted) return std::string(atts[i + 1]);
    return std::string();
  };
  if (n == "Keybox") st->doc->keyboxes.push_back({attr("DeviceID"), {}});
  if (n == "Key" && !st->doc->keyboxes.empty())
    st->doc->keyboxes.back().keys.push_back({attr("algorithm"), "", "", {}});
  st->collecting = n == "NumberOfKeyboxes" || n == "PrivateKey" || n == "NumberOfCertificates" || n == "Certificate";
  st->text.clear();
}

void onEnd(void* data, const char* name) {
  auto* st = static_cast<ParseState*>(data);
  std::string n = name;
  if (n == "NumberOfKeyboxes") st->doc->declared = st->text;
  if (!st->doc->keyboxes.empty() && !st->doc->keyboxes.back().keys.empty()) {
    ParsedKey& key = st->doc->keyboxes.back().keys.back();
    if (n == "PrivateKey") key.keyPem = unindent(st->text);
    if (n == "NumberOfCertificates") key.count = st->text;
    if (n == "Certificate") key.certPems.push_back(unindent(st->text));
  }
  st->collecting = false;
}

void onText(void* data, const char* text, int len) {
  auto* st = static_cast<ParseState*>(data);
  if (st->collecting) st->text.append(text, static_cast<size_t>(len));
}

ParsedDocument parseDocument(const std::string& xml) {
  ParsedDocument doc;
  ParseState st;
  st.doc = &doc;
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &st);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  doc.wellFormed = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return doc;
}

PkeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr readCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string commonName(X509* cert) {
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

struct CertStackFree {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// Whether device verifies up to root through intermediate, root the only trust.
bool chainVerifies(X509* device, X509* intermediate, X509* root) {
  std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  std::unique_ptr<STACK_OF(X509), CertStackFree> untrusted(sk_X509_new_null());
  if (!store || !ctx || !untrusted || X509_STORE_add_cert(store.get(), root) != 1) return false;
  sk_X509_push(untrusted.get(), intermediate);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), device, untrusted.get()) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// One batch for the whole process: RSA key generation is slow, and the
// batch is never changed once made.
const KeyboxBatch& sharedBatch() {
  static const KeyboxBatch* batch = [] {
    auto* b = new KeyboxBatch;
    std::string error;
    if (!makeBatch(2, 2, b, &error)) ADD_FAILURE() << error;
    return b;
  }();
  return *batch;
}

std::string renderDocument(const KeyboxBatch& batch, uint32_t count, const LineStyle& style) {
  std::string text;
  appendDocumentHead(style, count, &text);
  GeneratedKeybox keybox;
  std::string error;
  for (uint32_t i = 1; i <= count; ++i) {
    EXPECT_TRUE(makeKeybox(batch, i, &keybox, &error)) << error;
    appendKeybox(style, keybox, &text);
  }
  appendDocumentTail(style, &text);
  return text;
}

// ---- The command line ------------------------------------------------------

TEST(GenOptions, ReadsValuesAndRefusesBadOnes) {
  struct Case {
    std::vector<const char*> args;
    const char* error;  // part of the message, or null when the line is good
    uint32_t count, indent, pool;
    bool crlf;
    const char* output;
    uint32_t jobs = 0;  // 0: the default, the CPUs this process may run on
  };
  const Case cases[] = {
      {{"--count", "5"}, nullptr, 5, 2, 8, false, ""},
      {{"--count=0", "--crlf", "--indent", "0", "--pool=1", "--output", "x.xml"}, nullptr, 0, 0, 1, true, "x.xml"},
      {{"--indent=16", "--count", "2147483647", "--pool", "256"}, nullptr, 2147483647, 16, 256, false, ""},
      {{}, "--count is required", 0, 0, 0, false, ""},
      {{"--crlf"}, "--count is required", 0, 0, 0, false, ""},
      {{"--count"}, "--count needs a value", 0, 0, 0, false, ""},
      {{"--count", "2147483648"}, "needs a whole number from 0 to 2147483647", 0, 0, 0, false, ""},
      {{"--count", "-1"}, "not \"-1\"", 0, 0, 0, false, ""},
      {{"--count", "12x"}, "not \"12x\"", 0, 0, 0, false, ""},
      {{"--count", ""}, "needs a whole number", 0, 0, 0, false, ""},
      {{"--count", "99999999999999999999"}, "needs a whole number", 0, 0, 0, false, ""},
      {{"--count", "1", "--indent", "17"}, "--indent needs a whole number from 0 to 16", 0, 0, 0, false, ""},
      {{"--count", "1", "--pool", "0"}, "--pool needs a whole number from 1 to 256", 0, 0, 0, false, ""},
      {{"--count", "1", "--output="}, "--output needs a file name", 0, 0, 0, false, ""},
      {{"--count", "1", "--verbose"}, "unknown option --verbose", 0, 0, 0, false, ""},
      {{"--count", "1", "file.xml"}, "unknown option file.xml", 0, 0, 0, false, ""},
      {{"--crlf=1", "--count", "1"}, "unknown option --crlf=1", 0, 0, 0, false, ""},
      {{"--count", "1", "-j", "3"}, nullptr, 1, 2, 8, false, "", 3},
      {{"-j7", "--count", "1"}, nullptr, 1, 2, 8, false, "", 7},
      {{"--count", "1", "--jobs", "1"}, nullptr, 1, 2, 8, false, "", 1},
      {{"--count", "1", "--jobs=256"}, nullptr, 1, 2, 8, false, "", 256},
      {{"--count", "1", "-j", "2", "-j", "5"}, nullptr, 1, 2, 8, false, "", 5},
      {{"--count", "1", "-j", "0"}, "option -j needs a whole number from 1 to 256, not \"0\"", 0, 0, 0, false, ""},
      {{"--count", "1", "-j257"}, "option -j needs a whole number from 1 to 256, not \"257\"", 0, 0, 0, false, ""},
      {{"--count", "1", "--jobs=0"}, "option --jobs needs a whole number from 1 to 256, not \"0\"", 0, 0, 0, false, ""},
      {{"--count", "1", "--jobs", "-2"}, "not \"-2\"", 0, 0, 0, false, ""},
      // A glued value is a number: anything else makes the argument an unknown option.
      {{"--count", "1", "-j=4"}, "unknown option -j=4", 0, 0, 0, false, ""},
      {{"--count", "1", "-json"}, "unknown option -json", 0, 0, 0, false, ""},
      {{"--count", "1", "-j4x"}, "not \"4x\"", 0, 0, 0, false, ""},
      {{"--count", "1", "-hj3"}, nullptr, 1, 2, 8, false, ""},  // -h stops the reading
      {{"--count", "1", "--", "-j3"}, "unknown option -j3", 0, 0, 0, false, ""},
      {{"--count", "1", "-jx"}, "unknown option -jx", 0, 0, 0, false, ""},
      {{"--count", "1", "--jobs="}, "not \"\"", 0, 0, 0, false, ""},
      {{"--count", "1", "-j"}, "option -j needs a value", 0, 0, 0, false, ""},
      {{"--count", "1", "--jobs"}, "option --jobs needs a value", 0, 0, 0, false, ""},
      {{"--count", "1", "--job=2"}, "unknown option --job=2", 0, 0, 0, false, ""},
      // Nothing typed reaches the terminal as a control sequence.
      {{"--count", "1", "--\x1b[2J"}, "unknown option --\\x1b[2J", 0, 0, 0, false, ""},
      {{"--count", "1\r"}, "not \"1\\x0d\"", 0, 0, 0, false, ""},
      {{"--count", "1", "-j\x9b"}, "unknown option -j\\x9b", 0, 0, 0, false, ""},
      {{"--count", "1", "--pool", "\x9b"}, "not \"\\x9b\"", 0, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
    GenOptions options;
    std::string error;
    std::vector<const char*> argv{"keyboxgen"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    bool ok = parseGenArgs(static_cast<int>(argv.size()), argv.data(), &options, &error);
    if (c.error != nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(options.count, c.count);
    EXPECT_EQ(options.style.indent, c.indent);
    EXPECT_EQ(options.poolSize, c.pool);
    EXPECT_EQ(options.style.crlf, c.crlf);
    EXPECT_EQ(options.output, c.output);
    EXPECT_EQ(options.jobs, c.jobs != 0 ? c.jobs : static_cast<uint32_t>(defaultJobCount()));
  }
}

TEST(KeyboxgenTool, UsageErrorsExitTwoWithAMessage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kTool},
           {kTool, "--count"},
           {kTool, "--count", "x"},
           {kTool, "--count", "1", "--bogus"},
           {kTool, "--count", "1", "-j", "0"},
           {kTool, "--count", "1", "-j257"},
           {kTool, "--count", "1", "--jobs=", "2"},
           {kTool, "--count", "1", "--jobs"}}) {
    test::ProcessResult r = runProcess(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("keyboxgen: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("usage: keyboxgen --count N"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  test::ProcessResult help = runProcess({kTool, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kGenUsage);
  for (const char* flag : {"--version", "-V"}) {
    test::ProcessResult version = runProcess({kTool, flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "keyboxgen " QX_VERSION "\n");
  }
}

// ---- The document ----------------------------------------------------------

TEST(KeyboxDocument, DeclaresItsKeyboxesWithDistinctIdentifiersAndVerifyingChains) {
  const KeyboxBatch& batch = sharedBatch();
  const uint32_t count = 5;
  ParsedDocument doc = parseDocument(renderDocument(batch, count, LineStyle{}));
  ASSERT_TRUE(doc.wellFormed);
  EXPECT_EQ(doc.declared, "5");
  ASSERT_EQ(doc.keyboxes.size(), count);

  std::set<std::string> ids, deviceCerts, ecKeys, rsaKeys, intermediates, roots;
  for (uint32_t i = 0; i < count; ++i) {
    const ParsedKeybox& kb = doc.keyboxes[i];
    SCOPED_TRACE(kb.deviceId);
    EXPECT_EQ(kb.deviceId, deviceIdFor(batch, i + 1));
    EXPECT_LE(kb.deviceId.size(), 32u);
    ids.insert(kb.deviceId);
    ASSERT_EQ(kb.keys.size(), 2u);
    EXPECT_EQ(kb.keys[0].algorithm, "ecdsa");
    EXPECT_EQ(kb.keys[1].algorithm, "rsa");
    for (const ParsedKey& key : kb.keys) {
      SCOPED_TRACE(key.algorithm);
      const bool rsa = key.algorithm == "rsa";
      EXPECT_EQ(key.count, "3");
      ASSERT_EQ(key.certPems.size(), 3u);
      EXPECT_EQ(key.keyPem.rfind(rsa ? "-----BEGIN RSA PRIVATE KEY-----\n" : "-----BEGIN EC PRIVATE KEY-----\n", 0),
                0u);
      PkeyPtr pkey = readKey(key.keyPem);
      ASSERT_NE(pkey, nullptr);
      EXPECT_TRUE(EVP_PKEY_is_a(pkey.get(), rsa ? "RSA" : "EC"));
      EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), rsa ? 2048 : 256);
      X509Ptr device = readCert(key.certPems[0]), inter = readCert(key.certPems[1]), root = readCert(key.certPems[2]);
      ASSERT_TRUE(device && inter && root);
      EXPECT_EQ(X509_check_private_key(device.get(), pkey.get()), 1);
      EXPECT_EQ(commonName(device.get()), kb.deviceId);
      uint64_t serial = 0;
      EXPECT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(device.get())), 1);
      EXPECT_EQ(serial, deviceSerialFor(batch, i + 1));
      EXPECT_TRUE(chainVerifies(device.get(), inter.get(), root.get()));
      deviceCerts.insert(key.certPems[0]);
      intermediates.insert(key.certPems[1]);
      roots.insert(key.certPems[2]);
      (rsa ? rsaKeys : ecKeys).insert(key.keyPem);
    }
  }
  EXPECT_EQ(ids.size(), count);
  EXPECT_EQ(deviceCerts.size(), 2 * count);
  // One intermediate and one root per algorithm for the whole file; the key
  // pairs come from the pool of two.
  EXPECT_EQ(intermediates.size(), 2u);
  EXPECT_EQ(roots.size(), 2u);
  EXPECT_EQ(ecKeys.size(), 2u);
  EXPECT_EQ(rsaKeys.size(), 2u);
}

TEST(KeyboxDocument, LineEndsAndIndentationChangeOnlyTheLayout) {
  const KeyboxBatch& batch = sharedBatch();
  struct Case {
    LineStyle style;
  };
  const Case cases[] = {{{false, 2}}, {{true, 2}}, {{false, 0}}, {{true, 4}}, {{false, 16}}};
  ParsedDocument reference = parseDocument(renderDocument(batch, 2, LineStyle{}));
  for (const Case& c : cases) {
    SCOPED_TRACE("crlf " + std::to_string(c.style.crlf) + " indent " + std::to_string(c.style.indent));
    std::string text = renderDocument(batch, 2, c.style);
    const std::string eol = c.style.crlf ? "\r\n" : "\n";
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size(); ++lines) {
      size_t end = text.find(eol, pos);
      ASSERT_NE(end, std::string::npos) << "the document ends without a line end";
      std::string line = text.substr(pos, end - pos);
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "stray line end in: " << line;
      EXPECT_EQ(line.find_first_not_of(' ') % (c.style.indent == 0 ? 1 : c.style.indent), 0u) << line;
      pos = end + eol.size();
    }
    EXPECT_GT(lines, 100u);
    // The count stands on one line with its tags, one level in.
    const std::string countLine =
        eol + std::string(c.style.indent, ' ') + "<NumberOfKeyboxes>2</NumberOfKeyboxes>" + eol;
    EXPECT_NE(text.find(countLine), std::string::npos);
    // PEM lines sit at the depth of their element's content.
    EXPECT_NE(text.find(std::string(5 * c.style.indent, ' ') + "-----BEGIN CERTIFICATE-----" + eol), std::string::npos);

    ParsedDocument doc = parseDocument(text);
    ASSERT_TRUE(doc.wellFormed);
    ASSERT_EQ(doc.keyboxes.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(doc.keyboxes[k].deviceId, reference.keyboxes[k].deviceId);
      for (size_t j = 0; j < 2; ++j) {
        const ParsedKey &got = doc.keyboxes[k].keys[j], &want = reference.keyboxes[k].keys[j];
        EXPECT_EQ(got.keyPem, want.keyPem);
        EXPECT_EQ(got.count, "3");
        EXPECT_EQ(got.certPems[1], want.certPems[1]);  // the shared intermediate
      }
    }
  }
}

// ---- Output ----------------------------------------------------------------

TEST(OutputSink, KeepsTheFirstWriteErrorAndRefusesLaterWrites) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "this test needs /dev/full, the device whose every write fails with ENOSPC";
  OutputSink sink(fd, 16);
  EXPECT_TRUE(sink.write("short"));  // buffered, not yet written
  EXPECT_FALSE(sink.write(std::string(64, 'x')));
  EXPECT_EQ(sink.error(), ENOSPC);
  EXPECT_FALSE(sink.write("more"));
  EXPECT_FALSE(sink.flush());
  close(fd);
}

TEST(OutputSink, PassesEveryByteThrough) {
  test::ScopedTempDir dir;
  int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string expected;
  {
    OutputSink sink(fd, 100);
    for (int i = 0; i < 1000; ++i) {
      std::string piece(static_cast<size_t>(i % 250), static_cast<char>('a' + i % 26));
      expected += piece;
      ASSERT_TRUE(sink.write(piece));
    }
    ASSERT_TRUE(sink.flush());
  }
  close(fd);
  EXPECT_EQ(test::readFile("out.txt"), expected);
}

// ---- Keyboxes made in parallel, written in order -----------------------------

// A stand-in keybox text of uneven length, so that an order or a buffer
// mistake shows in the bytes.
std::string fakeKeybox(uint32_t index) {
  return "<" + std::to_string(index) + ":" + std::string(index * 7 % 50, static_cast<char>('a' + index % 26)) + ">\n";
}

// What writeKeyboxesInOrder left in a file written through a sink of
// bufferSize, and what it returned.
struct OrderedResult {
  bool ok = false;
  std::string error;
  std::string text;
  std::vector<uint32_t> written;
};

OrderedResult writeOrdered(uint32_t count, uint32_t jobs, const KeyboxTextMaker& make, size_t bufferSize = 64) {
  OrderedResult r;
  test::ScopedTempDir dir;
  int fd = open("keyboxes.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  {
    OutputSink sink(fd, bufferSize);
    OrderedWrite job{count, jobs, make, [&r](uint32_t written) { r.written.push_back(written); }};
    r.ok = writeKeyboxesInOrder(job, &sink, &r.error);
    EXPECT_TRUE(sink.flush());
  }
  close(fd);
  r.text = test::readFile("keyboxes.txt");
  return r;
}

TEST(OrderedWriter, WritesEveryKeyboxInIndexOrderAtAnyJobCount) {
  const uint32_t jobCounts[] = {1, 2, 3, 16, 256};
  const uint32_t counts[] = {0, 1, 2, 37, 600};
  for (uint32_t jobs : jobCounts) {
    for (uint32_t count : counts) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + " count " + std::to_string(count));
      // Some keyboxes take longer, so that later ones are made first.
      auto make = [](uint32_t index, std::string* text, std::string*) {
        if (index % 13 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        *text += fakeKeybox(index);
        return true;
      };
      OrderedResult r = writeOrdered(count, jobs, make);
      ASSERT_TRUE(r.ok) << r.error;
      std::string expected;
      std::vector<uint32_t> expectedWritten;
      for (uint32_t i = 1; i <= count; ++i) {
        expected += fakeKeybox(i);
        expectedWritten.push_back(i);
      }
      EXPECT_EQ(r.text, expected);
      EXPECT_EQ(r.written, expectedWritten);
    }
  }
}

TEST(OrderedWriter, HoldsNoMoreThanItsWindowOfKeyboxes) {
  for (uint32_t jobs : {2u, 5u, 16u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    const uint32_t window = jobs * kKeyboxesInFlightPerJob;
    std::atomic<uint32_t> written{0}, beyondWindow{0}, made{0};
    // The writer is slow, so that the makers run ahead as far as they may.
    auto make = [&](uint32_t index, std::string* text, std::string*) {
      // Keybox index may be claimed once keybox index - window - 1 went out.
      if (index > written.load() + 1 + window) beyondWindow.fetch_add(1);
      made.fetch_add(1);
      *text += fakeKeybox(index);
      return true;
    };
    test::ScopedTempDir dir;
    int fd = open("keyboxes.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    OutputSink sink(fd, 1);
    OrderedWrite job{300, jobs, make, [&](uint32_t n) {
                       std::this_thread::sleep_for(std::chrono::microseconds(200));
                       written.store(n);
                     }};
    std::string error;
    EXPECT_TRUE(writeKeyboxesInOrder(job, &sink, &error)) << error;
    close(fd);
    EXPECT_EQ(beyondWindow.load(), 0u);
    EXPECT_EQ(made.load(), 300u);
  }
}

TEST(OrderedWriter, AKeyboxThatCannotBeMadeEndsTheWriteAfterThoseBeforeIt) {
  struct Case {
    uint32_t jobs;
    bool throws;  // an allocation failure rather than the maker's own
    const char* error;
  };
  const Case cases[] = {{1, false, "keybox 40: no entropy"},
                        {4, false, "keybox 40: no entropy"},
                        {16, false, "keybox 40: no entropy"},
                        {1, true, "keybox 40: out of memory"},
                        {4, true, "keybox 40: out of memory"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("jobs " + std::to_string(c.jobs) + (c.throws ? " throws" : ""));
    std::atomic<uint32_t> highest{0};
    // Keybox 45 fails too, and may fail first: 40 is the one reported.
    auto make = [&](uint32_t index, std::string* text, std::string* error) {
      uint32_t seen = highest.load();
      while (seen < index && !highest.compare_exchange_weak(seen, index)) {
      }
      if (index == 40 || index == 45) {
        if (index == 40) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (c.throws) throw std::bad_alloc();
        *error = "no entropy";
        return false;
      }
      *text += fakeKeybox(index);
      return true;
    };
    OrderedResult r = writeOrdered(100000, c.jobs, make);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    std::string before;
    for (uint32_t i = 1; i < 40; ++i) before += fakeKeybox(i);
    EXPECT_EQ(r.text, before);
    EXPECT_EQ(r.written.size(), 39u);
    EXPECT_LE(highest.load(), 40 + c.jobs * kKeyboxesInFlightPerJob);
  }
}

TEST(OrderedWriter, AWriteFailureStopsTheMakersPromptly) {
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "this test needs /dev/full, the device whose every write fails with ENOSPC";
  for (uint32_t jobs : {1u, 3u, 16u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    std::atomic<uint32_t> made{0};
    auto make = [&](uint32_t index, std::string* text, std::string*) {
      made.fetch_add(1);
      *text += fakeKeybox(index);
      return true;
    };
    OutputSink sink(fd, 256);
    OrderedWrite job{2000000, jobs, make, nullptr};
    std::string error;
    EXPECT_TRUE(writeKeyboxesInOrder(job, &sink, &error)) << error;
    EXPECT_EQ(sink.error(), ENOSPC);
    // The buffer fills within some ten keyboxes; past those, no more than
    // the window is made.
    EXPECT_LE(made.load(), 20 + jobs * kKeyboxesInFlightPerJob);
  }
  close(fd);
}

// Each ECDSA device certificate replaced by its signed part in hexadecimal,
// once its signature is checked with the file's EC intermediate: ECDSA
// signatures take a fresh random number each, everything else of a batch's
// document is fixed.
std::string maskEcSignatures(const KeyboxBatch& batch, std::string text) {
  const std::string keyTag = "<Key algorithm=\"ecdsa\">", open = "<Certificate format=\"pem\">", close = "</Certificate>";
  EVP_PKEY* issuerKey = X509_get0_pubkey(batch.ec.intermediate.cert.get());
  for (size_t at = text.find(keyTag); at != std::string::npos; at = text.find(keyTag, at + 1)) {
    size_t begin = text.find(open, at);
    size_t end = text.find(close, begin);
    if (begin == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "an ecdsa key without a certificate";
      break;
    }
    begin += open.size();
    X509Ptr cert = readCert(unindent(text.substr(begin, end - begin)));
    EXPECT_TRUE(cert != nullptr && X509_verify(cert.get(), issuerKey) == 1) << "at " << at;
    std::string masked = "signed part ";
    unsigned char* der = nullptr;
    int len = cert ? i2d_re_X509_tbs(cert.get(), &der) : -1;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < len; ++i) {
      masked += kHex[der[i] >> 4];
      masked += kHex[der[i] & 15];
    }
    OPENSSL_free(der);
    text.replace(begin, end - begin, masked);
  }
  return text;
}

TEST(OrderedWriter, GeneratedKeyboxesAreTheSameAtAnyJobCount) {
  const KeyboxBatch& batch = sharedBatch();
  const uint32_t count = 24;
  for (const LineStyle& style : {LineStyle{}, LineStyle{true, 3}}) {
    SCOPED_TRACE("crlf " + std::to_string(style.crlf));
    // The document as keyboxgen wrote it keybox by keybox before it had jobs.
    const std::string sequential = renderDocument(batch, count, style);
    std::string head, tail;
    appendDocumentHead(style, count, &head);
    appendDocumentTail(style, &tail);
    const std::string expected = maskEcSignatures(batch, sequential);
    for (uint32_t jobs : {1u, 3u, 16u}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs));
      OrderedResult r = writeOrdered(count, jobs, generatedKeyboxMaker(batch, style), 1 << 16);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(maskEcSignatures(batch, head + r.text + tail), expected);
    }
  }
}

TEST(KeyboxgenTool, WritesToStandardOutputOrAPrivateFile) {
  test::ScopedTempDir dir;
  test::ProcessResult toStdout = runProcess({kTool, "--count", "2", "--pool", "1"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.err, "");  // standard error is no terminal: no progress line
  ParsedDocument doc = parseDocument(toStdout.out);
  EXPECT_TRUE(doc.wellFormed);
  EXPECT_EQ(doc.keyboxes.size(), 2u);

  test::ProcessResult toFile = runProcess({kTool, "--count=1", "--pool=1", "--crlf", "--output", "gen.xml"});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  struct stat st;
  ASSERT_EQ(stat("gen.xml", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = test::readFile("gen.xml");
  EXPECT_NE(text.find("</KeyboxFile>\r\n"), std::string::npos);
  EXPECT_EQ(parseDocument(text).keyboxes.size(), 1u);
}

TEST(KeyboxgenTool, FailsOnAnOutputItCannotWrite) {
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {{"/dev/full", "keyboxgen: cannot write /dev/full: "},
                        {"missing-dir/gen.xml", "keyboxgen: cannot open missing-dir/gen.xml: "}};
  test::ScopedTempDir dir;
  for (const Case& c : cases) {
    if (std::string(c.path) == "/dev/full" && access(c.path, W_OK) != 0) continue;
    test::ProcessResult r = runProcess({kTool, "--count", "50", "--pool", "1", "--output", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
}

TEST(KeyboxgenTool, AWriteFailureEndsTheSameWayAtAnyJobCount) {
  // A full disk, and a reader that went away: the pipe's reader, true, ends
  // at once; keyboxgen's status comes out on standard error.
  struct Case {
    std::vector<std::string> command;
    const char* message;
  };
  const std::string viaClosedPipe = "{ \"$0\" \"$@\"; echo \"status $?\" >&2; } | true";
  const Case cases[] = {
      {{kTool, "--output", "/dev/full"}, "keyboxgen: cannot write /dev/full: No space left on device\n"},
      {{"/bin/sh", "-c", viaClosedPipe, kTool},
       "keyboxgen: cannot write standard output: Broken pipe\nstatus 1\n"},
  };
  for (const Case& c : cases) {
    if (c.command[0] == kTool && access("/dev/full", W_OK) != 0) continue;
    for (const char* jobs : {"1", "4", "16"}) {
      SCOPED_TRACE(c.command.back() + " -j " + jobs);
      std::vector<std::string> args = c.command;
      for (const char* arg : {"--count", "400", "--pool", "1", "-j", jobs}) args.push_back(arg);
      test::ProcessResult r = runProcess(args);
      EXPECT_EQ(r.status, c.command[0] == kTool ? 1 : 0);
      EXPECT_EQ(r.err, c.message);
    }
  }
}

TEST(KeyboxgenTool, WritesItsKeyboxesInOrderWithSeveralJobs) {
  test::ProcessResult r = runProcess({kTool, "--count", "12", "--pool", "1", "-j3"});
  ASSERT_EQ(r.status, 0) << r.err;
  ParsedDocument doc = parseDocument(r.out);
  ASSERT_TRUE(doc.wellFormed);
  ASSERT_EQ(doc.keyboxes.size(), 12u);
  // Identifiers are the file's tag and the index: consecutive in order.
  const std::string tag = doc.keyboxes[0].deviceId.substr(0, 8);
  for (uint32_t i = 0; i < 12; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%s%08X", tag.c_str(), i + 1);
    EXPECT_EQ(doc.keyboxes[i].deviceId, id);
  }
}

// ---- The packer takes it ---------------------------------------------------

TEST(KeyboxgenTool, ItsOutputPacksCleanly) {
  test::ScopedTempDir dir;
  test::ProcessResult gen = runProcess({kTool, "--count", "3", "--pool", "1", "--output", "gen.xml"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  ParsedDocument doc = parseDocument(test::readFile("gen.xml"));
  ASSERT_EQ(doc.keyboxes.size(), 3u);

  test::ProcessResult pack = runProcess({test::packerPath(), "gen.xml"});
  EXPECT_EQ(pack.status, 0) << pack.err;
  EXPECT_EQ(pack.err.find("Error"), std::string::npos) << pack.err;
  EXPECT_EQ(pack.err.find("Warning"), std::string::npos) << pack.err;
  for (const ParsedKeybox& kb : doc.keyboxes) {
    struct stat st;
    std::string path = "out/" + kb.deviceId + ".kdb";
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_size, 49580);
  }
}

}  // namespace
}  // namespace qx::gen
