// Hostile documents end to end: each row is a data file crafted to break the
// packer's assumptions, with all that the run must print on standard error,
// its exit status and what it leaves in out/. Every key file left there must
// be whole. A second, clean data file follows each hostile one and must be
// packed as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

constexpr size_t kKeyFileSize = 49580;
constexpr size_t kMiB = size_t{1} << 20;

/// The summary line; replaced counts the key files that a later keybox of
/// the run replaced.
std::string summary(int written, int skipped, int files, int replaced = 0) {
  return "qxpacker: " + std::to_string(written) + " key files written, " + std::to_string(skipped) +
         " keyboxes skipped, " + std::to_string(files) + " data files with errors" +
         (replaced > 0 ? ", " + std::to_string(replaced) + " replaced by later keyboxes" : "") + "\n";
}

/// How many replacement warnings a run's expected standard error holds.
int replacements(const std::string& err) {
  int n = 0;
  for (size_t at = 0; (at = err.find("replaces the key file of an earlier keybox", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string keybox(const std::string& id) { return test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

/// A keybox whose Keybox start tag is `start` instead of the usual one.
std::string keyboxStartingWith(const std::string& start) {
  return replaced(keybox("x"), "<Keybox DeviceID=\"x\">", start);
}

std::string file(const std::vector<std::string>& keyboxes) {
  return test::dataFileXml(static_cast<int>(keyboxes.size()), keyboxes);
}

/// One hostile data file, and everything its run must show.
struct HostileRow {
  std::string name;
  std::string document;   // bad.xml; good.xml with the keybox "good" is packed after it
  std::string err;        // all of standard error but the summary
  int written, skipped, filesWithErrors;
  Names out;              // out/ besides good.kdb
};

/// Elements nested depth deep, the root included, all on line 3.
std::string deepDocument(size_t depth) {
  std::string doc = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n";
  for (size_t i = 1; i < depth; ++i) doc += "<a>";
  for (size_t i = 1; i < depth; ++i) doc += "</a>";
  return doc + "\n</KeyboxFile>\n";
}

/// The line on which text that follows `before` starts.
std::string lineAfter(const std::string& before) {
  return std::to_string(1 + std::count(before.begin(), before.end(), '\n'));
}

std::vector<HostileRow> rows() {
  const std::string id = "ABCDEFGH";
  // A keybox, the token, then another keybox that is only packed when the
  // token is fine.
  const std::string head = "<?xml version=\"1.0\"?>\n<KeyboxFile>\n  <NumberOfKeyboxes>2</NumberOfKeyboxes>\n" +
                           keybox("before");
  const std::string tokenLine = lineAfter(head);
  const std::string tokenEnd = "\n" + keybox("after") + "</KeyboxFile>\n";
  std::vector<HostileRow> r;

  // Identifiers that cannot name a key file.
  r.push_back({"NoDeviceId", file({keyboxStartingWith("<Keybox>")}),
               "Error: keybox \"\" skipped: no device identifier\n", 1, 1, 0, {}});
  r.push_back({"EmptyDeviceId", file({keyboxStartingWith("<Keybox DeviceID=\"\">"), keyboxStartingWith("<Keybox>")}),
               "Error: keybox \"\" skipped: no device identifier\n"
               "Error: keybox \"\" skipped: no device identifier\n",
               1, 2, 0, {}});
  r.push_back({"SecondDeviceIdOnAKey", file({replaced(keybox(id), "<Key algorithm=\"rsa\">", "<Key algorithm=\"rsa\" DeviceID=\"XY\">"), keybox("XYCDEFGH")}),
               "Error: keybox \"ABCDEFGH\" skipped: a second device identifier \"XY\" differs from \"ABCDEFGH\"\n", 2, 1, 0,
               {"XYCDEFGH.kdb"}});
  r.push_back({"SameDeviceIdRepeated", file({replaced(keybox(id), "<Key algorithm=\"rsa\">", "<Key algorithm=\"rsa\" DeviceID=\"ABCDEFGH\">")}),
               "", 2, 0, 0, {"ABCDEFGH.kdb"}});
  r.push_back({"DeviceIdOnlyInside", file({replaced(keyboxStartingWith("<Keybox>"), "<Key algorithm=\"ecdsa\">", "<Key algorithm=\"ecdsa\" DeviceID=\"inner\">")}),
               "", 2, 0, 0, {"inner.kdb"}});
  const struct {
    const char* name;
    const char* reference;
    const char* shown;
    const char* codePoint;
  } controls[] = {
      {"LineFeedInDeviceId", "&#10;", "\\x0a", "U+000A"},
      {"CarriageReturnInDeviceId", "&#13;", "\\x0d", "U+000D"},
      {"TabInDeviceId", "&#9;", "\\x09", "U+0009"},
      {"DeleteInDeviceId", "&#x7f;", "\\x7f", "U+007F"},
      {"NextLineInDeviceId", "&#x85;", "\\xc2\\x85", "U+0085"},
  };
  for (const auto& c : controls) {
    r.push_back({c.name, file({keyboxStartingWith(std::string("<Keybox DeviceID=\"AB") + c.reference + "CD\">")}),
                 std::string("Error: keybox \"AB") + c.shown + "CD\" skipped: device identifier has the control character " +
                     c.codePoint + " at byte 3\n",
                 1, 1, 0, {}});
  }
  // A summary line smuggled in through an identifier stays inside its quotes.
  r.push_back({"FakeSummaryInDeviceId",
               file({keyboxStartingWith("<Keybox DeviceID=\"x&#10;qxpacker: 9 key files written, 0 keyboxes skipped\">")}),
               "Error: keybox \"x\\x0aqxpacker: 9 key files written, 0 keyboxes skipped\" skipped: device identifier is 51 "
               "bytes; at most 32 fit\n",
               1, 1, 0, {}});

  // Keyboxes with nothing to pack, or with parts that are dropped.
  r.push_back({"EmptyKeybox", file({"  <Keybox DeviceID=\"e\"/>\n"}), "Error: keybox \"e\" skipped: no key\n", 1, 1, 0, {}});
  r.push_back({"AlgorithmsInCapitals",
               file({replaced(replaced(keybox("caps"), "algorithm=\"rsa\"", "algorithm=\"RSA\""), "algorithm=\"ecdsa\"",
                              "algorithm=\"ECDSA\"")}),
               "Error: keybox \"caps\" skipped: no key\n", 1, 1, 0, {}});
  r.push_back({"UnknownAlgorithmBesideTheKnownOnes",
               file({replaced(keybox("dsa"), "  </Keybox>", "    <Key algorithm=\"dsa\"><PrivateKey>x</PrivateKey></Key>\n  </Keybox>")}),
               "Warning: keybox \"dsa\" has a Key of algorithm \"dsa\"; it is ignored\n", 2, 0, 0, {"dsa.kdb"}});
  r.push_back({"KeyWithoutAlgorithm",
               file({replaced(keybox("noalg"), "  </Keybox>", "    <Key><PrivateKey>x</PrivateKey></Key>\n  </Keybox>")}),
               "Warning: keybox \"noalg\" has a Key without an algorithm; it is ignored\n", 2, 0, 0, {"noalg.kdb"}});
  r.push_back({"MoreCertificatesThanDeclared",
               file({replaced(keybox("extra"), "<NumberOfCertificates>3<", "<NumberOfCertificates>2<")}),
               "Warning: keybox \"extra\" has 1 ecdsa certificate beyond the 2 it declares; it is dropped\n", 2, 0, 0,
               {"extra.kdb"}});
  r.push_back({"CertificatesWithoutCount",
               file({replaced(keybox("nocount"), "<NumberOfCertificates>3</NumberOfCertificates>", "")}),
               "Warning: keybox \"nocount\" has 3 ecdsa certificates but no NumberOfCertificates; they are dropped\n", 2, 0,
               0, {"nocount.kdb"}});
  r.push_back({"OneEmptyBlockKeepsItsWarning",
               file({"  <Keybox DeviceID=\"half\">\n    <Key algorithm=\"rsa\">\n      <PrivateKey format=\"pem\">\n" +
                     test::rsaTestKey().keyPem + "      </PrivateKey>\n    </Key>\n  </Keybox>\n"}),
               "Warning: keybox \"half\" has no ecdsa key\n", 2, 0, 0, {"half.kdb"}});
  r.push_back({"NoKeyboxAtAll", "<?xml version=\"1.0\"?>\n<KeyboxFile/>\n",
               "Warning: data file bad.xml holds no keybox\n", 1, 0, 0, {}});
  r.push_back({"SecondKeyboxOfOneIdentifier", file({keybox("twice"), keybox("twice")}),
               "Warning: keybox \"twice\" replaces the key file of an earlier keybox of this run\n", 3, 0, 0, {"twice.kdb"}});

  // Data file errors name the file.
  r.push_back({"CountDiffers", test::dataFileXml(3, {keybox("one")}),
               "Error: data file bad.xml declares 3 keyboxes and holds 1\n", 2, 0, 1, {"one.kdb"}});
  const std::string wellFormed = file({keybox("before")});
  r.push_back({"XmlError", wellFormed + "<", "bad.xml: unclosed token at line " + lineAfter(wellFormed) + " \n", 2, 0,
               1, {"before.kdb"}});

  // The parser's limits: the keybox before the token is packed, nothing after it.
  for (size_t extra : {size_t{0}, size_t{1}}) {
    const std::string fill(kMiB - 9 + extra, 'x');  // <a x="..."/> is 1 MiB + extra
    const bool over = extra != 0;
    r.push_back({over ? "AttributeOver1MiB" : "AttributeOf1MiB", head + "<a x=\"" + fill + "\"/>" + tokenEnd,
                 over ? "bad.xml: token over 1048576 bytes at line " + tokenLine + " \n" : "", over ? 2 : 3, 0,
                 over ? 1 : 0, over ? Names{"before.kdb"} : Names{"before.kdb", "after.kdb"}});
  }
  r.push_back({"CommentOf32MiB", head + "<!--" + std::string(32 * kMiB, 'x') + "-->" + tokenEnd,
               "bad.xml: token over 1048576 bytes at line " + tokenLine + " \n", 2, 0, 1, {"before.kdb"}});
  r.push_back({"BlanksInATagOf32MiB", head + "<a" + std::string(32 * kMiB, ' ') + "/>" + tokenEnd,
               "bad.xml: token over 1048576 bytes at line " + tokenLine + " \n", 2, 0, 1, {"before.kdb"}});
  r.push_back({"TextOf4MiBIsNoToken", head + "<a>" + std::string(4 * kMiB, 'x') + "</a>" + tokenEnd, "", 3, 0, 0,
               {"before.kdb", "after.kdb"}});
  r.push_back({"Nesting256", deepDocument(256), "Warning: data file bad.xml holds no keybox\n", 1, 0, 0, {}});
  r.push_back({"Nesting257", deepDocument(257), "bad.xml: elements nested deeper than 256 at line 3 \n", 1, 0, 1, {}});
  r.push_back({"FourMillionNested", deepDocument(4000000), "bad.xml: elements nested deeper than 256 at line 3 \n", 1,
               0, 1, {}});
  return r;
}

/// The rows, made once a process: some documents are tens of MiB, and a
/// parameter of its own for each job count would copy every one of them.
const std::vector<HostileRow>& allRows() {
  static const std::vector<HostileRow> table = rows();
  return table;
}

/// Every row (by its place in allRows) at the default number of jobs, and at
/// one, three and eight: how many threads parse the document never shows.
class HostileTest : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(HostileTest, RefusedWarnedOrPackedAsExpected) {
  const HostileRow& row = allRows()[std::get<0>(GetParam())];
  const int jobs = std::get<1>(GetParam());
  test::ScopedTempDir dir;
  test::writeFile("bad.xml", row.document);
  test::writeFile("good.xml", file({keybox("good")}));
  std::vector<std::string> argv{test::packerPath(), "-q", "bad.xml", "good.xml"};
  if (jobs != 0) argv.insert(argv.begin() + 1, {"-j", std::to_string(jobs)});
  const test::ProcessResult run = test::runProcess(argv);
  EXPECT_EQ(run.err, row.err + summary(row.written, row.skipped, row.filesWithErrors, replacements(row.err)));
  const bool clean = row.skipped == 0 && row.filesWithErrors == 0;
  EXPECT_EQ(run.status, clean ? 0 : 1);
  Names expected = row.out;
  expected.insert("good.kdb");
  Names left;
  for (const auto& e : fs::directory_iterator("out")) {
    left.insert(e.path().filename().string());
    EXPECT_EQ(fs::file_size(e.path()), kKeyFileSize) << e.path();
  }
  EXPECT_EQ(left, expected);  // nothing else: no hidden file, no temporary one
}

INSTANTIATE_TEST_SUITE_P(Documents, HostileTest,
                         ::testing::Combine(::testing::Range<size_t>(0, allRows().size()),
                                            ::testing::Values(0, 1, 3, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, int>>& param) {
                           const int jobs = std::get<1>(param.param);
                           return allRows()[std::get<0>(param.param)].name +
                                  (jobs == 0 ? "" : "_j" + std::to_string(jobs));
                         });

/// A keybox that a run only warns of, and the refusal --strict makes of it.
struct StrictRow {
  std::string name;
  std::string document;  // bad.xml; good.xml with the keybox "good" is packed after it
  std::string refusals;  // all of standard error but the summary, with --strict
  int written, skipped;  // with --strict
  Names out;             // out/ besides good.kdb
};

void PrintTo(const StrictRow& row, std::ostream* os) { *os << row.name; }

std::vector<StrictRow> strictRows() {
  const test::TestKey& rsa = test::rsaTestKey();
  const test::TestKey& ec = test::ecTestKey();
  test::TestKey noIntermediate = ec;
  noIntermediate.certPems.erase(noIntermediate.certPems.begin() + 1);
  const std::string dsa = "    <Key algorithm=\"dsa\"><PrivateKey>x</PrivateKey></Key>\n  </Keybox>";
  const auto skipped = [](const std::string& id, const std::string& why) {
    return "Error: keybox \"" + id + "\" skipped: " + why + "\n";
  };
  return {
      {"KeyNotMatchingItsCertificate", file({test::keyboxXml("mismatch", {rsa.keyPem, ec.certPems}, ec)}),
       skipped("mismatch", "rsa key does not match certificate 0"), 1, 1, {}},
      {"ChainOutOfOrder", file({test::keyboxXml("chain", rsa, noIntermediate)}),
       skipped("chain",
               "ecdsa certificate 0 is not issued by certificate 1; "
               "ecdsa certificate 0's signature does not verify with certificate 1's key"),
       1, 1, {}},
      {"UnknownAlgorithm", file({replaced(keybox("dsa"), "  </Keybox>", dsa)}),
       skipped("dsa", "has a Key of algorithm \"dsa\"; it is ignored"), 1, 1, {}},
      {"UncountedCertificates", file({replaced(keybox("extra"), "<NumberOfCertificates>3<", "<NumberOfCertificates>2<")}),
       skipped("extra", "has 1 ecdsa certificate beyond the 2 it declares; it is dropped"), 1, 1, {}},
      {"NoEcdsaKey",
       file({"  <Keybox DeviceID=\"half\">\n    <Key algorithm=\"rsa\">\n      <PrivateKey format=\"pem\">\n" +
             rsa.keyPem + "      </PrivateKey>\n    </Key>\n  </Keybox>\n"}),
       skipped("half", "has no ecdsa key"), 1, 1, {}},
      // The first key file stays; the second would have replaced it.
      {"ReplacedKeyFile", file({keybox("twice"), keybox("twice")}),
       skipped("twice", "replaces the key file of an earlier keybox of this run"), 2, 1, {"twice.kdb"}},
      // Every warning of one keybox in its one refusal, the reader's first.
      {"SeveralWarnings", file({replaced(test::keyboxXml("both", rsa, noIntermediate), "  </Keybox>", dsa)}),
       skipped("both", "has a Key of algorithm \"dsa\"; it is ignored; ecdsa certificate 0 is not issued by certificate 1; "
                       "ecdsa certificate 0's signature does not verify with certificate 1's key"),
       1, 1, {}},
  };
}

class StrictTest : public ::testing::TestWithParam<StrictRow> {};

// --strict makes each warning its keybox's refusal, in a real run and a
// check run alike: status 1, and no key file for the keybox.
TEST_P(StrictTest, EveryWarningRefusesItsKeybox) {
  const StrictRow& row = GetParam();
  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "check run" : "real run");
    test::ScopedTempDir dir;
    test::writeFile("bad.xml", row.document);
    test::writeFile("good.xml", file({keybox("good")}));
    std::vector<std::string> argv = {test::packerPath(), "-q", "--strict", "bad.xml", "good.xml"};
    if (check) argv.insert(argv.begin() + 1, "--check");
    const test::ProcessResult run = test::runProcess(argv);
    std::string summaryLine = summary(row.written, row.skipped, 0);
    if (check) summaryLine.replace(summaryLine.find(" written,"), 9, " would be written,");
    EXPECT_EQ(run.err, row.refusals + summaryLine);
    EXPECT_EQ(run.status, 1);
    if (check) {
      EXPECT_FALSE(fs::exists("out"));
      continue;
    }
    Names expected = row.out;
    expected.insert("good.kdb");
    Names left;
    for (const auto& e : fs::directory_iterator("out")) left.insert(e.path().filename().string());
    EXPECT_EQ(left, expected);  // no temporary file of the refused one either
  }
}

INSTANTIATE_TEST_SUITE_P(Warnings, StrictTest, ::testing::ValuesIn(strictRows()),
                         [](const ::testing::TestParamInfo<StrictRow>& param) { return param.param.name; });

}  // namespace
}  // namespace qx
