// The reader's tables of documents: its edge cases and its limits.
#include "keybox/reader_test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace qx::test {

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


}  // namespace qx::test
