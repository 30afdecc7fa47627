// The reader over a run: large documents, the count's pre-scan, and keyboxes
// handed on in order with their messages.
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

