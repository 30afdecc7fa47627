// End-to-end tests: the built qxpacker run in a temporary working directory,
// its standard output and error compared with the exact texts, and every key
// file it writes checked byte by byte against an encoding built here from
// the libcrypto encodings of the keys.

// The reference encodings use the same legacy PEM readers and DER encoders
// that define the record's contents.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qx/crc.h"
#include "support/endian.h"
#include "support/ossl_ptr.h"
#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 12576;
constexpr size_t kCrcCovered = 12572;
constexpr size_t kRecordSize = 37004;
constexpr size_t kKeyFileSize = kHeaderSize + kRecordSize;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// ---- Reference encodings -------------------------------------------------

BioPtr memBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

template <typename T, typename Free, typename Encode>
Bytes encode(T* object, Free free, Encode i2d) {
  Bytes der;
  if (object == nullptr) return der;
  const int len = i2d(object, nullptr);
  if (len > 0) {
    der.resize(static_cast<size_t>(len));
    uint8_t* out = der.data();
    i2d(object, &out);
  }
  free(object);
  return der;
}

Bytes rsaKeyDer(const std::string& pem) {
  BioPtr bio = memBio(pem);
  return encode(PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr), RSA_free, i2d_RSAPrivateKey);
}

Bytes ecKeyDer(const std::string& pem) {
  BioPtr bio = memBio(pem);
  return encode(PEM_read_bio_ECPrivateKey(bio.get(), nullptr, nullptr, nullptr), EC_KEY_free, i2d_ECPrivateKey);
}

Bytes certDer(const std::string& pem) {
  BioPtr bio = memBio(pem);
  return encode(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free, i2d_X509);
}

/// The RSA fixture key in PEM, encrypted under a pass phrase.
std::string encryptedRsaPem() {
  BioPtr in = memBio(test::rsaTestKey().keyPem);
  RSA* rsa = PEM_read_bio_RSAPrivateKey(in.get(), nullptr, nullptr, nullptr);
  BioPtr out(BIO_new(BIO_s_mem()));
  char pass[] = "test only";
  PEM_write_bio_RSAPrivateKey(out.get(), rsa, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(pass),
                              static_cast<int>(std::strlen(pass)), nullptr, nullptr);
  RSA_free(rsa);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// ---- What one keybox should become ---------------------------------------

/// One keybox as its key file should hold it: the identifier and the DER of
/// each key and certificate, RSA first as in the record.
struct KeyboxFacts {
  std::string id;
  Bytes rsaKey;
  std::vector<Bytes> rsaCerts;
  Bytes ecKey;
  std::vector<Bytes> ecCerts;
};

KeyboxFacts factsOf(const std::string& id, const test::TestKey& rsa, const test::TestKey& ec) {
  KeyboxFacts f{id, rsa.keyPem.empty() ? Bytes{} : rsaKeyDer(rsa.keyPem), {},
                ec.keyPem.empty() ? Bytes{} : ecKeyDer(ec.keyPem), {}};
  for (const std::string& c : rsa.certPems) f.rsaCerts.push_back(certDer(c));
  for (const std::string& c : ec.certPems) f.ecCerts.push_back(certDer(c));
  return f;
}

KeyboxFacts fixtureFacts(const std::string& id) { return factsOf(id, test::rsaTestKey(), test::ecTestKey()); }

/// The 37004-byte CA record of a keybox, built field by field.
Bytes expectedRecord(const KeyboxFacts& f) {
  return test::recordBytes(f.id, {f.rsaKey, f.rsaCerts}, {f.ecKey, f.ecCerts});
}

/// What one written keybox adds to standard output: the record's lines, the
/// key file's lines and the header's lines.
std::string keyboxStdout(const KeyboxFacts& f, uint32_t crc) {
  const Bytes record = expectedRecord(f);
  std::string s = "ca_data.header CA:37004seraze_ca\n\n";
  for (size_t i = 0; i < f.rsaCerts.size(); ++i)
    s += format("seraze_rsa%zu,%zu,%zu\n", i, f.rsaCerts.size(), f.rsaCerts[i].size());
  for (size_t i = 0; i < f.ecCerts.size(); ++i)
    s += format("seraze_ecdsa%zu,%zu,%zu\n", i, f.ecCerts.size(), f.ecCerts[i].size());
  const uint32_t real = loadLe32(record.data() + 7);
  s += format("device_id_size:%zu\n", f.id.size());
  s += "tag:3,deviceid:" + f.id + format(" read_data_size:37004,read_real_size:%u,real_size:%u\n", real, real);
  for (size_t i = 0; i < 16; ++i) s += format("%02x,", record[i]);
  s += "\n----seralize ok!----\n";
  s += "file:out/" + f.id + ".kdb\npath = out\n";
  s += "keyItemSize: 908c\nHead size: 12576, withoutcrc size:12572 \n";
  s += format("CRC: %x \n", crc);
  return s;
}

std::string runPrefix(int dataFiles, const std::string& output = "./result.kdb") {
  return "55488 Data File Type : KEYBOX \n Output File : " + output + " \n" +
         format(" Data File Num : %d \n Total Key Num : 100000 \n", dataFiles);
}

/// The summary line; replaced counts the key files that a later keybox of
/// the run replaced.
std::string summary(int written, int skipped, int files, int replaced = 0) {
  return format("qxpacker: %d key files written, %d keyboxes skipped, %d data files with errors", written, skipped,
                files) +
         (replaced > 0 ? format(", %d replaced by later keyboxes", replaced) : "") + "\n";
}

// ---- Checking a key file ----------------------------------------------------

mode_t permissions(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

/// What a key file's header said that the test cannot know in advance.
struct HeaderFacts {
  uint32_t crc = 0;
  std::string runKey;
};

/// Checks the key file of f written between `before` and `after`.
HeaderFacts checkKeyFile(const KeyboxFacts& f, std::time_t before, std::time_t after) {
  const std::string path = "out/" + f.id + ".kdb";
  SCOPED_TRACE(path);
  HeaderFacts facts;
  if (!test::fileExists(path)) {
    ADD_FAILURE() << "missing";
    return facts;
  }
  const std::string file = test::readFile(path);
  EXPECT_EQ(permissions(path), 0600u);
  if (file.size() != kKeyFileSize) {
    ADD_FAILURE() << "size " << file.size();
    return facts;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());

  EXPECT_EQ(file.substr(0, 6), "KBOX\x20\x31");
  EXPECT_EQ(file.substr(14, 10), std::string("\xA0\x86\x01\x00\xA0\x86\x01\x00\x8C\x90", 10));
  EXPECT_EQ(b[9], 0);  // item size fits 16 bits
  EXPECT_EQ(file.substr(72, kCrcCovered - 72), std::string(kCrcCovered - 72, '\0'));

  EXPECT_NE(b[6] & 0x80, 0);
  std::tm stamp{};
  stamp.tm_sec = b[6] & 0x7F;
  stamp.tm_min = b[7];
  stamp.tm_hour = b[8];
  stamp.tm_mday = b[10];
  stamp.tm_mon = b[11] - 1;
  stamp.tm_year = loadLe16(b + 12) - 1900;
  stamp.tm_isdst = -1;
  const std::time_t when = std::mktime(&stamp);
  EXPECT_LE(before, when + 1);
  EXPECT_GE(after + 1, when);

  facts.crc = loadLe32(b + kCrcCovered);
  EXPECT_EQ(facts.crc, CRC32(b, kCrcCovered, nullptr));

  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(b + kHeaderSize, kRecordSize, digest);
  EXPECT_EQ(file.substr(24, 32), std::string(reinterpret_cast<char*>(digest), sizeof digest));

  const Bytes record = expectedRecord(f);
  EXPECT_TRUE(std::equal(record.begin(), record.end(), b + kHeaderSize)) << "record differs";

  facts.runKey = file.substr(56, 16);
  EXPECT_NE(facts.runKey, std::string(16, '\0'));
  return facts;
}

// ---- Building data files ------------------------------------------------------

test::TestKey fixtureRsa() { return test::rsaTestKey(); }
test::TestKey fixtureEc() { return test::ecTestKey(); }

/// One Key element; count is the NumberOfCertificates text.
std::string keyXml(const char* alg, const test::TestKey& k, const std::string& count) {
  std::string x = std::string("    <Key algorithm=\"") + alg + "\">\n      <PrivateKey format=\"pem\">\n" + k.keyPem +
                  "      </PrivateKey>\n      <CertificateChain>\n        <NumberOfCertificates>" + count +
                  "</NumberOfCertificates>\n";
  for (const std::string& c : k.certPems) x += "        <Certificate format=\"pem\">\n" + c + "        </Certificate>\n";
  return x + "      </CertificateChain>\n    </Key>\n";
}

std::string keyXml(const char* alg, const test::TestKey& k) { return keyXml(alg, k, std::to_string(k.certPems.size())); }

std::string keyboxWith(const std::string& id, const std::string& ecXml, const std::string& rsaXml) {
  return "  <Keybox DeviceID=\"" + id + "\">\n" + ecXml + rsaXml + "  </Keybox>\n";
}

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

std::string withRsaKey(const std::string& id, const std::string& pem) {
  test::TestKey rsa = fixtureRsa();
  rsa.keyPem = pem;
  return keyboxWith(id, keyXml("ecdsa", fixtureEc()), keyXml("rsa", rsa));
}

std::string oneKeybox(const std::string& kb) { return test::dataFileXml(1, {kb}); }

std::string fixtureFile(const std::string& name) { return test::readFile(test::fixture(name)); }

std::string refused(const std::string& id, const std::string& reason) {
  return "Error: keybox \"" + id + "\" skipped: " + reason + "\n";
}

/// A regular file that opens but whose read fails with EIO: this process's
/// memory, read from address 0 by the packer, its child. Not the packer's own
/// /proc/self/mem: a process that may not dump (as the packer makes itself)
/// has its /proc entries owned by root, so only root could open that one.
/// The packer may trace this process, as reading its memory asks, also where
/// the kernel lets only ancestors trace (where it does not, the call fails
/// and changes nothing).
std::string memoryOfThisProcess() {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  return "/proc/" + std::to_string(getpid()) + "/mem";
}

std::string cannotRead(const std::string& path, int err) {
  return "Error: cannot read data file " + path + ": " + std::strerror(err) + "\n";
}

/// A PEM text with its second line removed: the encoding inside is cut short.
std::string damaged(const std::string& pem) {
  const size_t first = pem.find('\n');
  const size_t second = pem.find('\n', first + 1);
  return pem.substr(0, first + 1) + pem.substr(second + 1);
}

/// A data file whose keyboxes follow a reference to the last of `depth`
/// entities, each defined as a reference to the one before.
std::string afterEntityChain(int depth, const std::vector<std::string>& keyboxes) {
  std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE KeyboxFile [\n<!ENTITY e0 \"x\">\n";
  for (int i = 1; i < depth; ++i) x += format("<!ENTITY e%d \"&e%d;\">\n", i, i - 1);
  x += format("]>\n<KeyboxFile>\n  <NumberOfKeyboxes>%zu</NumberOfKeyboxes>\n  <Note>&e%d;</Note>\n",
              keyboxes.size(), depth - 1);
  for (const std::string& k : keyboxes) x += k;
  return x + "</KeyboxFile>\n";
}

// ---- The table of runs --------------------------------------------------------

/// One run of qxpacker: what is in the working directory, the arguments,
/// and everything it should print and write.
struct PackerRun {
  std::string name = {};
  std::vector<std::string> args = {};
  std::vector<std::pair<std::string, std::string>> files = {};  // written before the run
  int status = 0;
  std::string err = {};                         // all of standard error
  std::vector<KeyboxFacts> written = {};        // key files, in the order they are written
  int dataFiles = 0;                            // the summary's data file count
  std::string output = "./result.kdb";          // the summary's output name
  std::string stdoutTail = {};                  // after the keyboxes' lines
  std::optional<std::string> exactStdout = {};  // for runs that stop at the command line
};

// Names the run in test listings instead of dumping its bytes.
void PrintTo(const PackerRun& run, std::ostream* os) { *os << run.name; }

std::vector<PackerRun> runs() {
  const std::string a = oneKeybox(keybox("qx-a"));
  const std::string b = oneKeybox(keybox("qx-b"));
  const std::string longId(40, 'L');
  const std::string id32(32, 'M');
  const std::string longOutput(3000, 'o');
  const test::TestKey noKey;

  test::TestKey nineEc = fixtureEc();
  for (int i = 0; i < 6; ++i) nineEc.certPems.push_back(nineEc.certPems[static_cast<size_t>(i) % 3]);
  const std::string brokenSecond = "  <Keybox DeviceID=\"qx-b\">\n  </Keyboxx>\n";
  const std::string xmlErrorDoc = test::dataFileXml(2, {keybox("qx-a"), brokenSecond});
  const size_t errorLine =
      1 + static_cast<size_t>(std::count(xmlErrorDoc.begin(), xmlErrorDoc.begin() + xmlErrorDoc.find("</Keyboxx>"), '\n'));
  const std::string noEcKey = "    <Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\"></PrivateKey>"
                              "<NumberOfCertificates>0</NumberOfCertificates></Key>\n";

  std::vector<PackerRun> r;
  auto add = [&r](PackerRun run) { r.push_back(std::move(run)); };

  // The command line.
  add({.name = "NoArguments", .exactStdout = "55488" + std::string(test::kUsageText)});
  add({.name = "HelpAfterDataFile", .args = {"a.xml", "--help"}, .files = {{"a.xml", a}},
       .exactStdout = "55488" + std::string(test::kUsageText)});
  add({.name = "TypeText", .args = {"a.xml", "-t", "text"}, .files = {{"a.xml", a}}, .status = 255,
       .exactStdout = "55488Unsupport filetype text now."});
  add({.name = "TypeUnknown", .args = {"-t", "KEYBOX", "a.xml"}, .files = {{"a.xml", a}}, .status = 255,
       .exactStdout = "55488Cannot recognize filetype KEYBOX"});
  add({.name = "TypeWithoutValue", .args = {"a.xml", "--type"}, .files = {{"a.xml", a}}, .status = 255,
       .err = "Error: option --type needs a value.\n", .exactStdout = "55488"});
  add({.name = "OutputWithoutValue", .args = {"a.xml", "-o"}, .files = {{"a.xml", a}}, .status = 255,
       .err = "Error: option -o needs a value.\n", .exactStdout = "55488"});
  add({.name = "UnknownOption", .args = {"-x", "a.xml"}, .files = {{"a.xml", a}}, .status = 255,
       .err = "Error: unknown option -x.\n", .exactStdout = "55488"});
  add({.name = "DoubleDashEndsOptions", .args = {"--", "-dash.xml"}, .files = {{"-dash.xml", b}},
       .err = summary(1, 0, 0), .written = {fixtureFacts("qx-b")}, .dataFiles = 1});
  add({.name = "HelpAfterDoubleDashIsADataFile", .args = {"a.xml", "--", "--help"}, .files = {{"a.xml", a}},
       .status = 1, .err = cannotRead("--help", ENOENT) + summary(1, 0, 1), .written = {fixtureFacts("qx-a")},
       .dataFiles = 2});
  add({.name = "TypeKeyboxTwoFiles", .args = {"--type", "keybox", "a.xml", "b.xml"},
       .files = {{"a.xml", a}, {"b.xml", b}}, .err = summary(2, 0, 0),
       .written = {fixtureFacts("qx-a"), fixtureFacts("qx-b")}, .dataFiles = 2});
  add({.name = "LongOutputKeptWhole", .args = {"-o", longOutput, "a.xml"}, .files = {{"a.xml", a}},
       .err = summary(1, 0, 0), .written = {fixtureFacts("qx-a")}, .dataFiles = 1, .output = longOutput});

  // Data files that cannot be read.
  add({.name = "MissingDataFile", .args = {"missing.xml", "a.xml"}, .files = {{"a.xml", a}}, .status = 1,
       .err = cannotRead("missing.xml", ENOENT) + summary(1, 0, 1), .written = {fixtureFacts("qx-a")},
       .dataFiles = 2});
  // A regular file whose read fails: this test's memory at address 0.
  const std::string unreadable = memoryOfThisProcess();
  add({.name = "ReadErrorInDataFile", .args = {unreadable, "a.xml"}, .files = {{"a.xml", a}}, .status = 1,
       .err = cannotRead(unreadable, EIO) + summary(1, 0, 1), .written = {fixtureFacts("qx-a")},
       .dataFiles = 2});

  // Keyboxes that are refused; each adds nothing to standard output.
  add({.name = "IdentifierOver32Bytes", .args = {"k.xml"}, .files = {{"k.xml", oneKeybox(keybox(longId))}},
       .status = 1, .err = refused(longId, "device identifier is 40 bytes; at most 32 fit") + summary(0, 1, 0),
       .dataFiles = 1});
  add({.name = "Identifier32Bytes", .args = {"k.xml"}, .files = {{"k.xml", oneKeybox(keybox(id32))}},
       .err = summary(1, 0, 0), .written = {fixtureFacts(id32)}, .dataFiles = 1});
  add({.name = "SlashInIdentifier", .args = {"k.xml"}, .files = {{"k.xml", oneKeybox(keybox("qx/a"))}},
       .status = 1, .err = refused("qx/a", "device identifier contains '/'") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "DeclaresNineCertificates", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(keyboxWith("qx-c", keyXml("ecdsa", fixtureEc()), keyXml("rsa", fixtureRsa(), "9")))}},
       .status = 1, .err = refused("qx-c", "rsa declares 9 certificates; at most 8 fit") + summary(0, 1, 0),
       .dataFiles = 1});
  add({.name = "DeclaresNegativeCount", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(keyboxWith("qx-c", keyXml("ecdsa", fixtureEc(), "-1"), keyXml("rsa", fixtureRsa())))}},
       .status = 1, .err = refused("qx-c", "ecdsa declares -1 certificates; at most 8 fit") + summary(0, 1, 0),
       .dataFiles = 1});
  add({.name = "CertificateAtSlotEight", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(keyboxWith("qx-c", keyXml("ecdsa", nineEc), keyXml("rsa", fixtureRsa())))}},
       .status = 1, .err = refused("qx-c", "ecdsa certificate at slot 8; at most 8 fit") + summary(0, 1, 0),
       .dataFiles = 1});
  add({.name = "DamagedKey", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(withRsaKey("qx-c", damaged(fixtureRsa().keyPem)))}}, .status = 1,
       .err = refused("qx-c", "rsa private key does not decode") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "EcKeyInRsaBlock", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(withRsaKey("qx-c", fixtureEc().keyPem))}}, .status = 1,
       .err = refused("qx-c", "rsa private key does not decode") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "EncryptedKeyNeverPrompts", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(withRsaKey("qx-c", encryptedRsaPem()))}}, .status = 1,
       .err = refused("qx-c", "rsa private key does not decode") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "DeclaredCertificateMissing", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(keyboxWith("qx-c", keyXml("ecdsa", fixtureEc()), keyXml("rsa", fixtureRsa(), "4")))}},
       .status = 1, .err = refused("qx-c", "rsa certificate 3 does not decode") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "KeyDerOver2048Bytes", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(withRsaKey("qx-c", fixtureFile("e2e/rsa3700.pem")))}}, .status = 1,
       .err = refused("qx-c", format("rsa private key DER is %zu bytes; at most 2048 fit",
                                     rsaKeyDer(fixtureFile("e2e/rsa3700.pem")).size())) +
              summary(0, 1, 0),
       .dataFiles = 1});
  add({.name = "Rsa4096KeyTextOver3072Bytes", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(withRsaKey("qx-c", fixtureFile("e2e/rsa4096.pem")))}}, .status = 1,
       .err = refused("qx-c", "rsa private key text is over 3072 bytes") + summary(0, 1, 0), .dataFiles = 1});
  add({.name = "RefusalDoesNotStopTheFile", .args = {"k.xml"},
       .files = {{"k.xml", test::dataFileXml(3, {keybox("qx/a"), keybox("qx-b"), keybox(longId)})}}, .status = 1,
       .err = refused("qx/a", "device identifier contains '/'") +
              refused(longId, "device identifier is 40 bytes; at most 32 fit") + summary(1, 2, 0),
       .written = {fixtureFacts("qx-b")}, .dataFiles = 1});

  // Keyboxes that are written with a warning, and whole-file problems.
  add({.name = "BlockWithNoKey", .args = {"k.xml"},
       .files = {{"k.xml", oneKeybox(keyboxWith("qx-n", noEcKey, keyXml("rsa", fixtureRsa())))}},
       .err = "Warning: keybox \"qx-n\" has no ecdsa key\n" + summary(1, 0, 0),
       .written = {factsOf("qx-n", fixtureRsa(), noKey)}, .dataFiles = 1});
  add({.name = "DeclaredCountDiffers", .args = {"k.xml"},
       .files = {{"k.xml", test::dataFileXml(3, {keybox("qx-a"), keybox("qx-b")})}}, .status = 1,
       .err = "Error: data file k.xml declares 3 keyboxes and holds 2\n" + summary(2, 0, 1),
       .written = {fixtureFacts("qx-a"), fixtureFacts("qx-b")}, .dataFiles = 1,
       .stdoutTail = "Error: the number of keys is not equal to                total keys in keybox.xml.3:2"});
  add({.name = "XmlErrorInSecondKeybox", .args = {"k.xml", "b.xml"}, .files = {{"k.xml", xmlErrorDoc}, {"b.xml", b}},
       .status = 1, .err = format("k.xml: mismatched tag at line %zu \n", errorLine) + summary(2, 0, 1),
       .written = {fixtureFacts("qx-a"), fixtureFacts("qx-b")}, .dataFiles = 2});
  // An expat without its 2024 fixes expands nested references recursively:
  // 30,000 levels overflow its stack, the run dies and the later data files
  // are lost. The expat the build requires reads the chain through.
  add({.name = "DeepEntityChainThenMoreFiles", .args = {"deep.xml", "b.xml"},
       .files = {{"deep.xml", afterEntityChain(30000, {keybox("qx-a")})}, {"b.xml", b}}, .err = summary(2, 0, 0),
       .written = {fixtureFacts("qx-a"), fixtureFacts("qx-b")}, .dataFiles = 2});
  return r;
}

/// Every run with one job and with three, four and eight: the output never
/// depends on the number of jobs (nor on how many threads parse a data file).
/// A run of no arguments stays one.
class PackerRunTest : public ::testing::TestWithParam<std::tuple<PackerRun, int>> {};

TEST_P(PackerRunTest, PrintsWritesAndExitsAsExpected) {
  const PackerRun& run = std::get<0>(GetParam());
  const int jobs = std::get<1>(GetParam());
  test::ScopedTempDir dir;
  for (const auto& [name, content] : run.files) test::writeFile(name, content);

  std::vector<std::string> argv{test::packerPath()};
  if (!run.args.empty()) argv.insert(argv.end(), {"-j", std::to_string(jobs)});
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  const std::time_t before = std::time(nullptr);
  const test::ProcessResult result = test::runProcess(argv);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(result.status, run.status);
  EXPECT_EQ(result.err, run.err);

  std::string expected;
  std::set<std::string> keyFiles;
  std::set<std::string> runKeys;
  if (run.exactStdout) {
    expected = *run.exactStdout;
  } else {
    expected = runPrefix(run.dataFiles, run.output);
    for (const KeyboxFacts& f : run.written) {
      const HeaderFacts h = checkKeyFile(f, before, after);
      expected += keyboxStdout(f, h.crc);
      keyFiles.insert(f.id + ".kdb");
      runKeys.insert(h.runKey);
    }
    expected += run.stdoutTail;
  }
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(entries("out"), keyFiles);   // nothing else, no temporary files
  EXPECT_LE(runKeys.size(), 1u);         // one run key for the whole run
}

INSTANTIATE_TEST_SUITE_P(E2e, PackerRunTest, ::testing::Combine(::testing::ValuesIn(runs()), ::testing::Values(1, 3, 4, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<PackerRun, int>>& param) {
                           return std::get<0>(param.param).name + "_j" + std::to_string(std::get<1>(param.param));
                         });

// ---- Any number of jobs ---------------------------------------------------------

/// Everything a run shows: its output, status and the records it left.
struct RunImage {
  int status = 0;
  std::string out, err;
  std::map<std::string, std::string> records;  // key file name -> its CA record
};

RunImage packWithJobs(int jobs, const std::vector<std::string>& args) {
  test::ScopedTempDir dir;
  std::vector<std::string> argv{test::packerPath(), "-j", std::to_string(jobs)};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::ProcessResult r = test::runProcess(argv);
  RunImage image{r.status, test::maskCrcs(r.out), r.err, {}};
  for (const std::string& name : entries("out")) {
    const std::string file = test::readFile("out/" + name);
    EXPECT_EQ(file.size(), kKeyFileSize) << name;
    image.records[name] = file.substr(kHeaderSize);
  }
  return image;
}

// A batch with every kind of keybox, many times over, so that the workers
// finish out of order: written ones, refusals, a block with no key, an empty
// keybox (refused), one identifier given twice (the later keybox wins), a count text
// that warns and a declared count that differs; then a data file that is
// missing and one that breaks off with an XML error. Every job count prints,
// exits and writes exactly what one job does.
TEST(JobsTest, MixedBatchIsTheSameForAnyJobCount) {
  const std::string noEcKey = "    <Key algorithm=\"ecdsa\"><PrivateKey format=\"pem\"></PrivateKey>"
                              "<NumberOfCertificates>0</NumberOfCertificates></Key>\n";
  test::TestKey twoRsaCerts = fixtureRsa();
  twoRsaCerts.certPems.pop_back();
  std::vector<std::string> keyboxes;
  for (int round = 0; round < 6; ++round) {
    const std::string n = std::to_string(round);
    keyboxes.push_back(keybox("m-" + n));
    keyboxes.push_back(keybox("m/" + n));
    keyboxes.push_back(keyboxWith("m-empty-ec-" + n, noEcKey, keyXml("rsa", fixtureRsa())));
    keyboxes.push_back(keybox(std::string(33, 'L') + n));
    keyboxes.push_back(withRsaKey("m-damaged-" + n, damaged(fixtureRsa().keyPem)));
    keyboxes.push_back(keyboxWith("m-nine-" + n, keyXml("ecdsa", fixtureEc()), keyXml("rsa", fixtureRsa(), "9")));
    keyboxes.push_back("  <Keybox DeviceID=\"m-none-" + n + "\">\n  </Keybox>\n");
    keyboxes.push_back(test::keyboxXml("m-twice", round % 2 == 0 ? fixtureRsa() : twoRsaCerts, fixtureEc()));
  }
  std::string mixed = test::dataFileXml(50, keyboxes);
  mixed.replace(mixed.find("<NumberOfKeyboxes>50"), 20, "<NumberOfKeyboxes>" + std::string(130, '0') + "50");
  const std::string broken = test::dataFileXml(3, {keybox("b-1"), keybox("b-2"), "  <Keybox DeviceID=\"b-3\">\n  </Keyboxx>\n"});
  test::ScopedTempDir data(false);
  test::writeFile(data.path() + "/mixed.xml", mixed);
  test::writeFile(data.path() + "/broken.xml", broken);
  const std::vector<std::string> args = {data.path() + "/mixed.xml", data.path() + "/missing.xml",
                                         data.path() + "/broken.xml"};

  const RunImage one = packWithJobs(1, args);
  EXPECT_EQ(one.status, 1);
  // Three keyboxes a round become key files (one of them always m-twice.kdb),
  // five are refused; two more come from the broken file.
  EXPECT_TRUE(one.err.ends_with(summary(6 * 3 + 2, 6 * 5, 3, 5))) << one.err;
  EXPECT_EQ(one.records.size(), 6u * 2 + 1 + 2);
  EXPECT_EQ(one.records.at("m-twice.kdb"), std::string(reinterpret_cast<const char*>(
                                                           expectedRecord(factsOf("m-twice", twoRsaCerts, fixtureEc())).data()),
                                                       kRecordSize));
  for (int jobs : {3, 8}) {
    SCOPED_TRACE("-j " + std::to_string(jobs));
    const RunImage many = packWithJobs(jobs, args);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
    EXPECT_TRUE(many.records == one.records);
  }
}

// ---- Data files read as streams -------------------------------------------------

/// A run in a shell, in the current directory: "P" stands for the packer.
/// Bounded, so that a stream that never ends cannot hold the suite.
RunImage packInShell(const std::string& script) {
  const test::ProcessResult r =
      test::runProcess({"/bin/bash", "-c", "P() { timeout 60 \"$0\" \"$@\"; }; " + script, test::packerPath()});
  RunImage image{r.status, test::maskCrcs(r.out), r.err, {}};
  for (const std::string& name : entries("out")) image.records[name] = test::readFile("out/" + name).substr(kHeaderSize);
  return image;
}

struct StreamCase {
  const char* name;
  std::string streamed;  // the run that reads its data through a stream
  std::string fromFiles;  // the same run over the files themselves
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

// A stream is read once, its pre-scan's bytes kept for the full read: the
// run prints, exits and writes exactly what the run over the files does. The
// batch spans several reader chunks, so the read goes on past its head.
TEST_P(StreamTest, PacksAsTheFilesThemselves) {
  const StreamCase& c = GetParam();
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back(keybox("s-" + std::to_string(i)));
  test::ScopedTempDir dir;
  test::writeFile("batch.xml", test::dataFileXml(20, many));
  test::writeFile("a.xml", test::dataFileXml(2, {keybox("a-1"), keybox("a-2")}));
  test::writeFile("b.xml", test::dataFileXml(1, {keybox("b-1")}));
  test::writeFile("short.xml", test::dataFileXml(3, {keybox("c-1")}));  // declares another count
  ASSERT_GT(test::readFile("batch.xml").size(), 2u * 65536);  // the reader's chunk
  const RunImage streamed = packInShell(c.streamed);
  ASSERT_EQ(std::system("rm -rf out"), 0);
  const RunImage files = packInShell(c.fromFiles);
  EXPECT_EQ(streamed.status, files.status);
  EXPECT_EQ(streamed.out, files.out);
  EXPECT_EQ(streamed.err, files.err);
  EXPECT_FALSE(files.records.empty());
  EXPECT_TRUE(streamed.records == files.records);
}

// A slow stream's keyboxes are packed as they come, at any job count: the
// writer sends the first three reader chunks' worth and waits (bounded) for a
// key file to appear before it sends the rest.
TEST(StreamPace, KeyFilesOfASlowStreamComeBeforeItsEnd) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(keybox("slow-" + std::to_string(i)));
  test::ScopedTempDir dir;
  test::writeFile("batch.xml", test::dataFileXml(40, many));
  ASSERT_GT(test::readFile("batch.xml").size(), 4u * 65536);
  for (const char* jobs : {"1", "4", "16"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    ASSERT_EQ(std::system("rm -rf out seen"), 0);
    const RunImage streamed = packInShell(
        std::string("{ head -c 200000 batch.xml; for i in $(seq 200); do ls out/*.kdb >/dev/null 2>&1 && ") +
        "{ : > seen; break; }; sleep 0.1; done; tail -c +200001 batch.xml; } | P -q -j " + jobs + " -");
    EXPECT_TRUE(test::fileExists("seen")) << "no key file before the stream's end";
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(streamed.records.size(), 40u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    E2e, StreamTest,
    ::testing::Values(StreamCase{"StandardInput", "cat batch.xml | P -q -", "P -q batch.xml"},
                      StreamCase{"ProcessSubstitution", "P -q <(cat a.xml) b.xml", "P -q a.xml b.xml"},
                      StreamCase{"StandardInputWithDiagnostics", "cat a.xml | P b.xml -", "P b.xml a.xml"},
                      StreamCase{"Fifo", "mkfifo fifo && { cat batch.xml > fifo & } && P -q -j 4 fifo",
                                 "P -q -j 4 batch.xml"},
                      // stdout carries the count message, which names no file.
                      StreamCase{"CountDiffers", "cat short.xml | P - 2>/dev/null", "P short.xml 2>/dev/null"}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return std::string(param.param.name); });

// ---- The output directory and what is there before a run -----------------------

struct OutDirCase {
  const char* name;
  std::string args;      // after "P -q"; d/a-1.kdb is there before the run
  int status;
  std::string err;
  std::set<std::string> dir;  // the key files in d afterwards
  bool earlierKept;           // d/a-1.kdb is still the file from before
  std::string report;         // what run.jsonl holds, "" when not asked for
};

void PrintTo(const OutDirCase& c, std::ostream* os) { *os << c.name; }

class OutDirTest : public ::testing::TestWithParam<OutDirCase> {};

TEST_P(OutDirTest, KeyFilesGoThereAndNoClobberKeepsWhatWasThere) {
  const OutDirCase& c = GetParam();
  test::ScopedTempDir dir;
  test::writeFile("a.xml", test::dataFileXml(3, {keybox("a-1"), keybox("a-2"), keybox("a-2")}));
  ASSERT_EQ(mkdir("d", 0700), 0);
  test::writeFile("d/a-1.kdb", "from before");
  const test::ProcessResult r = test::runProcess({"/bin/bash", "-c", "\"$0\" -q " + c.args, test::packerPath()});
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries("d"), c.dir);
  EXPECT_EQ(test::readFile("d/a-1.kdb") == "from before", c.earlierKept);
  EXPECT_FALSE(test::fileExists("out"));
  if (!c.report.empty()) {
    std::string report = test::readFile("run.jsonl");
    // The digests are the records', which the other tests check.
    for (size_t at; (at = report.find("\"record_sha256\":\"")) != std::string::npos;)
      report.replace(at, 17 + 64 + 1, "#");  // name, quote, 64 hex digits, quote
    // The closing object's counts; its facts (times, the run key) are each run's own.
    const size_t facts = report.find(",\"check\":");
    if (facts != std::string::npos) report.replace(facts, report.size() - facts, "}\n");
    EXPECT_EQ(report, c.report);
  }
}

const std::string kRefusedA1 = "Error: keybox \"a-1\" skipped: key file d/a-1.kdb exists\n";
// The check run's report predicts the real run's ("written": would be).
const std::string kNoClobberReport =
    "{\"data_file\":\"a.xml\",\"index\":0,\"device_id\":\"a-1\",\"status\":\"skipped\","
    "\"reason\":\"key file d/a-1.kdb exists\"}\n"
    "{\"data_file\":\"a.xml\",\"index\":1,\"device_id\":\"a-2\",\"status\":\"written\","
    "\"key_file\":\"d/a-2.kdb\",#}\n"
    "{\"data_file\":\"a.xml\",\"index\":2,\"device_id\":\"a-2\",\"status\":\"written\","
    "\"warnings\":[\"replaces the key file of an earlier keybox of this run\"],\"key_file\":\"d/a-2.kdb\",#}\n"
    "{\"written\":2,\"replaced\":1,\"skipped\":1,\"failed\":0,\"present\":0,\"data_files_with_errors\":0,"
    "\"exit_status\":1}\n";
const std::string kRepeatA2 = "Warning: keybox \"a-2\" replaces the key file of an earlier keybox of this run\n";

INSTANTIATE_TEST_SUITE_P(
    E2e, OutDirTest,
    ::testing::Values(
        OutDirCase{"OutDirReplaces", "--out-dir d a.xml", 0, kRepeatA2 + summary(3, 0, 0, 1), {"a-1.kdb", "a-2.kdb"},
                   false, ""},
        OutDirCase{"NoClobber", "--no-clobber --out-dir=d a.xml", 1, kRefusedA1 + kRepeatA2 + summary(2, 1, 0, 1),
                   {"a-1.kdb", "a-2.kdb"}, true, ""},
        OutDirCase{"NoClobberStrict", "--no-clobber --strict -qo x --out-dir d a.xml", 1,
                   kRefusedA1 +
                       "Error: keybox \"a-2\" skipped: replaces the key file of an earlier keybox of this run\n" +
                       summary(1, 2, 0),
                   {"a-1.kdb", "a-2.kdb"}, true, ""},
        OutDirCase{"NoClobberCheck", "--check --no-clobber --out-dir d --report=run.jsonl a.xml", 1,
                   kRefusedA1 + kRepeatA2 +
                       "qxpacker: 2 key files would be written, 1 keyboxes skipped, 0 data files with errors, 1 "
                       "replaced by later keyboxes\n",
                   {"a-1.kdb"}, true,
                   kNoClobberReport},
        OutDirCase{"NoClobberReport", "--no-clobber --out-dir d --report run.jsonl a.xml", 1,
                   kRefusedA1 + kRepeatA2 + summary(2, 1, 0, 1), {"a-1.kdb", "a-2.kdb"}, true,
                   kNoClobberReport}),
    [](const ::testing::TestParamInfo<OutDirCase>& param) { return std::string(param.param.name); });

// ---- The bundled example ------------------------------------------------------

/// The PEM blocks of a data file in document order, each line without its
/// indentation.
std::vector<std::string> pemBlocks(const std::string& xml) {
  std::vector<std::string> blocks;
  size_t at = 0;
  while ((at = xml.find("-----BEGIN ", at)) != std::string::npos) {
    const size_t endMarker = xml.find("-----END ", at);
    const size_t end = xml.find('\n', endMarker);
    std::string block;
    size_t line = at;
    while (line < end) {
      size_t next = xml.find('\n', line);
      std::string text = xml.substr(line, next - line);
      text.erase(0, text.find_first_not_of(" \t"));
      block += text + "\n";
      line = next + 1;
    }
    blocks.push_back(block);
    at = end;
  }
  return blocks;
}

std::string examplePath() { return test::fixture("../../examples/keyboxes.xml"); }

TEST(ExampleTest, PacksIntoTwoKeyFilesWithOneRunKey) {
  const std::string xml = test::readFile(examplePath());
  EXPECT_NE(xml.find("<NumberOfKeyboxes>2</NumberOfKeyboxes>"), std::string::npos);
  EXPECT_NE(xml.find("test-only"), std::string::npos);
  // Each keybox: the ecdsa key and its three certificates, then the rsa ones.
  const std::vector<std::string> pems = pemBlocks(xml);
  ASSERT_EQ(pems.size(), 16u);
  std::vector<KeyboxFacts> facts;
  for (size_t k = 0; k < 2; ++k) {
    const std::string* p = &pems[k * 8];
    const test::TestKey ec{p[0], {p[1], p[2], p[3]}}, rsa{p[4], {p[5], p[6], p[7]}};
    facts.push_back(factsOf(format("qx-example-%04zu", k + 1), rsa, ec));
    EXPECT_NE(xml.find("DeviceID=\"" + facts.back().id + "\""), std::string::npos);
    for (const Bytes& der : {facts.back().rsaKey, facts.back().ecKey}) EXPECT_FALSE(der.empty());
  }
  // Fresh keys: none of the test fixtures' keys.
  EXPECT_NE(facts[0].rsaKey, rsaKeyDer(test::rsaTestKey().keyPem));
  EXPECT_NE(facts[0].ecKey, ecKeyDer(test::ecTestKey().keyPem));
  EXPECT_NE(facts[0].rsaKey, facts[1].rsaKey);

  test::ScopedTempDir dir;
  const std::time_t before = std::time(nullptr);
  const test::ProcessResult result = test::runProcess({test::packerPath(), examplePath()});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, summary(2, 0, 0));

  std::string expected = runPrefix(1);
  std::set<std::string> runKeys;
  for (const KeyboxFacts& f : facts) {
    const HeaderFacts h = checkKeyFile(f, before, after);
    expected += keyboxStdout(f, h.crc);
    runKeys.insert(h.runKey);
  }
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(runKeys.size(), 1u);
  EXPECT_EQ(entries("out"), (std::set<std::string>{"qx-example-0001.kdb", "qx-example-0002.kdb"}));
}

// ---- Key files and the file system --------------------------------------------

TEST(KeyFileTest, SecondRunReplacesKeyFilesWithANewRunKey) {
  test::ScopedTempDir dir;
  test::writeFile("k.xml", oneKeybox(keybox("qx-a")));
  ASSERT_EQ(test::runProcess({test::packerPath(), "k.xml"}).status, 0);
  const std::string first = test::readFile("out/qx-a.kdb");
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(test::runProcess({test::packerPath(), "k.xml"}).status, 0);
  const HeaderFacts second = checkKeyFile(fixtureFacts("qx-a"), before, std::time(nullptr));
  EXPECT_NE(first.substr(56, 16), second.runKey);
}

TEST(KeyFileTest, SameIdentifierTwiceKeepsTheLaterKeybox) {
  test::ScopedTempDir dir;
  test::TestKey twoRsaCerts = fixtureRsa();
  twoRsaCerts.certPems.pop_back();
  test::writeFile("k.xml", test::dataFileXml(2, {keybox("qx-a"), test::keyboxXml("qx-a", twoRsaCerts, fixtureEc())}));
  ASSERT_EQ(test::runProcess({test::packerPath(), "k.xml"}).status, 0);
  checkKeyFile(factsOf("qx-a", twoRsaCerts, fixtureEc()), 0, std::time(nullptr));
}

}  // namespace
}  // namespace qx
