// qxinspect's two output forms, and its reading of a run report's names.
#include "inspect/inspect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "inspect/report.h"
#include "inspect/run_report_check.h"
#include "keyfile/header.h"
#include "qx/crc.h"
#include "support/endian.h"
#include "support/json_text.h"
#include "support/ossl_ptr.h"
#include "built_key_file.h"
#include "json_report_testutil.h"
#include "key_forms.h"
#include "support/key_check.h"
#include "testutil.h"


namespace qx {
namespace {

using test::jsonReport;
using namespace test::built;

// ---- the two output forms ----

TEST(ReportTest, HumanForm) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  KeyFileReport good = inspect("out/dev-1.kdb", kf.bytes);
  EXPECT_EQ(humanReport(good, true), "out/dev-1.kdb: ok\n");
  std::string text = humanReport(good, false);
  const std::string sha = hex(kf.bytes.data() + offsetof(KdbHeader, recordSha256), 32);
  EXPECT_EQ(text.rfind("out/dev-1.kdb: ok\n  time stamp: 2015-03-07 09:05:30\n  record sha256: " + sha +
                           "\n  device id: dev-1\n"
                           "  rsa key: RSA 2048 bits\n"
                           "    certificate 0:\n"
                           "      subject: CN=rsa test device,O=qx test\n"
                           "      issuer:  CN=rsa test intermediate,O=qx test\n"
                           "      expires: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n  ec key: EC 256 bits (prime256v1)\n"), std::string::npos);

  kf.bytes[kKdbCrcCovered] ^= 1;
  kf.bytes[kKeyFileSize - 1] ^= 1;
  KeyFileReport bad = inspect("out/dev-1.kdb", kf.bytes);
  std::string badText = humanReport(bad, false);
  EXPECT_EQ(humanReport(bad, true), "out/dev-1.kdb: FAILED: record.tail: record byte 37003 after the serialised "
                                    "data is 0x01; the tail must be zero\n");
  EXPECT_NE(badText.find("\n  also failed: header.sha256: "), std::string::npos);
  EXPECT_NE(badText.find("\n  also failed: header.crc: "), std::string::npos);
}

TEST(ReportTest, BytesFromTheFileAreShownEscaped) {
  const std::string id = std::string("a\x1b[2J\\\xff", 7);
  KeyFile kf = buildKeyFile(id, rsaSection(), ecSection());
  KeyFileReport r = inspect(id + ".kdb", kf.bytes);
  EXPECT_TRUE(r.ok);
  EXPECT_NE(humanReport(r, false).find("  device id: a\\x1b[2J\\\\\\xff\n"), std::string::npos);
  nlohmann::json j = nlohmann::json::parse(jsonReport({r}, false));
  EXPECT_EQ(j[0]["device_id"], "a\x1b[2J\\\xc3\xbf");  // the stray byte, written \u00ff, is read as U+00FF

  KeyFileReport other = inspect("x.kdb", kf.bytes);
  ASSERT_FALSE(other.failures.empty());
  EXPECT_EQ(other.failures[0].message, "identifier \"a\\x1b[2J\\\\\\xff\" differs from the file name's \"x\"");

  // The file's name as well: a line feed in it cannot make a verdict line of
  // its own, nor an escape sequence reach the terminal. JSON keeps the name.
  const std::string name = "out/ok\n\x1b[1m\x7f.kdb";
  KeyFileReport named = inspect(name, kf.bytes);
  EXPECT_EQ(humanReport(named, true).rfind("out/ok\\x0a\\x1b[1m\\x7f.kdb: FAILED: record.device_id: ", 0), 0u);
  EXPECT_EQ(nlohmann::json::parse(jsonReport({named}, true))[0]["path"], name);
}

TEST(ReportTest, JsonForm) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), Section{});
  KeyFileReport good = inspect("dev-1.kdb", kf.bytes);
  kf.bytes[0] ^= 1;
  KeyFileReport bad = inspect("dev-1.kdb", kf.bytes);
  nlohmann::json j = nlohmann::json::parse(jsonReport({good, bad}, false));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["path"], "dev-1.kdb");
  EXPECT_EQ(j[0]["ok"], true);
  EXPECT_EQ(j[0]["failures"], nlohmann::json::array());
  EXPECT_EQ(j[0]["time_stamp"], "2015-03-07 09:05:30");
  EXPECT_EQ(j[0]["device_id"], "dev-1");
  EXPECT_EQ(j[0]["rsa"]["algorithm"], "RSA");
  EXPECT_EQ(j[0]["rsa"]["bits"], 2048);
  EXPECT_EQ(j[0]["rsa"]["certificates"].size(), 3u);
  EXPECT_EQ(j[0]["rsa"]["certificates"][0]["subject"], "CN=rsa test device,O=qx test");
  EXPECT_EQ(j[0]["rsa"]["certificates"][0]["issuer"], "CN=rsa test intermediate,O=qx test");
  EXPECT_TRUE(j[0]["rsa"]["certificates"][0]["not_after"].is_string());
  EXPECT_EQ(j[0]["ec"]["empty"], true);
  EXPECT_EQ(j[1]["ok"], false);
  ASSERT_EQ(j[1]["failures"].size(), 2u);
  EXPECT_EQ(j[1]["failures"][0]["check"], "header.magic");
  EXPECT_EQ(j[1]["failures"][1]["check"], "header.crc");
  EXPECT_TRUE(j[1]["failures"][0]["message"].is_string());

  nlohmann::json quiet = nlohmann::json::parse(jsonReport({good}, true));
  EXPECT_EQ(quiet[0].size(), 3u);  // path, ok, failures

  // Written element by element, the array has the bytes of the whole
  // document dumped at once.
  for (const bool q : {false, true}) {
    const std::string streamed = jsonReport({good, bad, good}, q);
    EXPECT_EQ(streamed, nlohmann::ordered_json::parse(streamed).dump(2) + "\n");
  }
  EXPECT_EQ(jsonReport({}, false), "[]\n");
}

/// The strings of a report's tree, each standing in it as a placeholder of
/// printable ASCII, which the library writes as it is: the library lays the
/// tree out, and each string is then the one JSON string writer's.
struct TreeStrings {
  std::vector<std::string> texts;

  nlohmann::ordered_json operator()(const std::string& text) {
    texts.push_back(text);
    return "@" + std::to_string(texts.size() - 1) + "@";
  }
  std::string fill(const std::string& dump) const {
    std::string out = dump;
    for (size_t i = texts.size(); i-- > 0;) {
      const std::string placeholder = "\"@" + std::to_string(i) + "@\"";
      std::string written;
      appendJsonString(&written, texts[i]);
      const size_t at = out.find(placeholder);
      if (at != std::string::npos) out.replace(at, placeholder.size(), written);
    }
    return out;
  }
};

/// A report as the JSON library lays it out, built as its tree: the form
/// that jsonElement writes straight out.
nlohmann::ordered_json sectionTree(const SectionDetails& s, TreeStrings& str) {
  using Json = nlohmann::ordered_json;
  if (!s.walked) return nullptr;
  Json j = {{"empty", s.empty}, {"key_length", s.keyLen}, {"chain_size", s.chainSize}};
  j["algorithm"] = s.algorithm.empty() ? Json(nullptr) : str(s.algorithm);
  j["bits"] = s.algorithm.empty() ? Json(nullptr) : Json(s.bits);
  if (!s.curve.empty()) j["curve"] = str(s.curve);
  Json certs = Json::array();
  for (const CertDetails& c : s.certs) {
    if (c.decoded)
      certs.push_back(
          {{"decoded", true}, {"subject", str(c.subject)}, {"issuer", str(c.issuer)}, {"not_after", str(c.notAfter)}});
    else
      certs.push_back({{"decoded", false}});
  }
  j["certificates"] = std::move(certs);
  return j;
}

std::string reportTreeLayout(const KeyFileReport& r, bool quiet) {
  using Json = nlohmann::ordered_json;
  TreeStrings str;
  Json failures = Json::array();
  for (const InspectFailure& f : r.failures) failures.push_back({{"check", str(f.check)}, {"message", str(f.message)}});
  Json j = {{"path", str(r.path)}, {"ok", r.ok}, {"failures", std::move(failures)}};
  if (!quiet) {
    j["time_stamp"] = r.timeStamp ? str(*r.timeStamp) : Json(nullptr);
    j["record_sha256"] = r.recordSha256 ? str(*r.recordSha256) : Json(nullptr);
    j["device_id"] = r.deviceId ? str(*r.deviceId) : Json(nullptr);
    j["rsa"] = sectionTree(r.rsa, str);
    j["ec"] = sectionTree(r.ec, str);
  }
  std::string out = "  ";
  for (const char c : str.fill(j.dump(2))) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

// Each report, in both forms, is laid out as the JSON library lays it out,
// with its strings written by the one JSON string writer: reports read from
// files, and made-up ones with every field set, unset or holding bytes that
// need escaping.
TEST(ReportTest, JsonElementIsTheLibrarysLayoutOfTheReport) {
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  std::vector<KeyFileReport> reports = {inspect("out/dev-1.kdb", kf.bytes)};
  kf.bytes[kKdbHeaderSize + 40] ^= 1;
  reports.push_back(inspect("out/dev-1.kdb", kf.bytes));
  reports.push_back(inspect("out/dev-1.kdb", Bytes(kf.bytes.begin(), kf.bytes.begin() + 100)));
  reports.push_back(inspect("out/empty-ec.kdb", buildKeyFile("empty-ec", rsaSection(), Section{}).bytes));

  KeyFileReport odd;
  odd.path = "out/a \"b\" \\ \x01\x7f \xc3\xa9\xff.kdb";
  odd.failures = {{"rsa.cert", "certificate 1 does not decode as X.509"}, {"x\ty", "\xe2\x82 cut"}};
  odd.timeStamp = "2015-03-07 09:05:30";
  odd.deviceId = std::string("id\0\xff", 4);
  odd.rsa.walked = true;
  odd.rsa.keyLen = 4294967295u;
  odd.rsa.chainSize = 0;
  odd.rsa.certs = {CertDetails{}, CertDetails{true, "CN=\"q\"", "", ""}};
  odd.ec.walked = true;
  odd.ec.algorithm = "EC";
  odd.ec.bits = -1;
  odd.ec.curve = "\xff";
  reports.push_back(odd);
  KeyFileReport bare;
  reports.push_back(bare);

  for (const KeyFileReport& r : reports) {
    SCOPED_TRACE(r.path);
    for (const bool quiet : {false, true}) EXPECT_EQ(jsonElement(r, quiet), reportTreeLayout(r, quiet));
  }
}

// The digest is the header's own bytes, wrong or not, as far as the file
// holds them; a file too short for them shows none rather than a guess.
TEST(ReportTest, RecordSha256IsWhatTheHeaderHolds) {
  Bytes full = buildKeyFile("dev-1", rsaSection(), ecSection()).bytes;
  full[offsetof(KdbHeader, recordSha256) + 31] ^= 0x40;  // the field no longer matches the record
  const std::string field = hex(full.data() + offsetof(KdbHeader, recordSha256), 32);
  const struct {
    size_t size;
    bool shown;
  } cases[] = {{0, false}, {55, false}, {56, true}, {kKdbHeaderSize, true}, {kKeyFileSize, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const KeyFileReport r = inspect("dev-1.kdb", Bytes(full.begin(), full.begin() + static_cast<long>(c.size)));
    EXPECT_EQ(r.recordSha256, c.shown ? std::optional<std::string>(field) : std::nullopt);
    EXPECT_EQ(humanReport(r, false).find("\n  record sha256: " + field + "\n") != std::string::npos, c.shown);
    const nlohmann::json j = nlohmann::json::parse(jsonReport({r}, false))[0];
    EXPECT_EQ(j["record_sha256"], c.shown ? nlohmann::json(field) : nlohmann::json(nullptr));
    // --quiet keeps to the verdict.
    EXPECT_EQ(humanReport(r, true).find("sha256: " + field), std::string::npos);
  }
}

TEST(ReportTest, Totals) {
  const struct {
    InspectTotals totals;
    std::string human;
    std::string json;
  } cases[] = {
      {{9, 1, 0, 0, false}, "qxinspect: 10 files, 9 passed, 1 failed\n",
       R"({"files":10,"passed":9,"failed":1,"not_read":0})"},
      {{1, 0, 2, 0, false}, "qxinspect: 3 files, 1 passed, 0 failed, 2 not read\n",
       R"({"files":3,"passed":1,"failed":0,"not_read":2})"},
      {{2, 1, 0, 0, true}, "qxinspect: 3 files, 2 passed, 1 failed, 0 missing\n",
       R"({"files":3,"passed":2,"failed":1,"not_read":0,"missing":0})"},
      {{2, 0, 1, 4, true}, "qxinspect: 3 files, 2 passed, 0 failed, 1 not read, 4 missing\n",
       R"({"files":3,"passed":2,"failed":0,"not_read":1,"missing":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanTotals(c.totals), c.human);
    // Laid out as an element of the array, in the array's own form.
    EXPECT_EQ(jsonTotals(c.totals).rfind("  {\n    \"files\": ", 0), 0u);
    EXPECT_EQ(nlohmann::json::parse(jsonTotals(c.totals)), nlohmann::json::parse(c.json));
  }
}

// ---- reading a run report ----

// A name or identifier in the report is the packer's bytes: its \u0080 to
// \u00ff escapes stand for single bytes, while the same character written
// as UTF-8 is that character.
TEST(RunReportTest, NamesAreThePackersBytes) {
  const struct {
    std::string keyFile;  // as written between the quotes
    std::string name;
  } cases[] = {
      {"out/dev-1.kdb", "dev-1.kdb"},
      {"dev-1.kdb", "dev-1.kdb"},
      {"a/b/c.kdb", "c.kdb"},
      {"out/\\u00ff.kdb", "\xff.kdb"},
      {"out/\\u00E9.kdb", "\xe9.kdb"},
      {"out/\xc3\xbf.kdb", "\xc3\xbf.kdb"},
      {"out/\\u00c3\\u00bf.kdb", "\xc3\xbf.kdb"},
      {"out/\\u0041\\u007f.kdb", "A\x7f.kdb"},
      {"out/\\\\u00ff.kdb", "\\u00ff.kdb"},  // an escaped backslash, then text
      {"out/\\\".kdb", "\".kdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    WrittenKeyFiles files;
    std::string error;
    ASSERT_TRUE(files.addLine(R"({"device_id":"x\u00ffy","status":"written","key_file":")" + c.keyFile +
                                  "\",\"record_sha256\":\"" + std::string(64, 'a') + "\"}",
                              1, "run.jsonl", &error))
        << error;
    ASSERT_EQ(files.files().size(), 1u);
    EXPECT_EQ(files.files()[0].name, c.name);
    EXPECT_EQ(files.files()[0].deviceId, "x\xffy");
    EXPECT_EQ(files.find(c.name), std::optional<size_t>(0));
  }
}

}  // namespace
}  // namespace qx
