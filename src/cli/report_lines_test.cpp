#include "cli/report_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/report_test_support.h"

namespace qx {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> fieldNames(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST(ReportLines, KeyboxFieldsFollowItsStatus) {
  const std::vector<std::string> readerWarnings = {"has two RSA keys; the last one is used"};
  const std::vector<std::string> conversionWarnings = {"rsa key does not match certificate 0"};
  KeyboxOutcome warned = outcomeOf(KeyboxStatus::kWritten, 3, "qx-0004", "out/qx-0004.kdb", kDigest);
  warned.readerWarnings = &readerWarnings;
  warned.conversionWarnings = &conversionWarnings;
  warned.replacesEarlier = true;
  const std::vector<std::string> none;
  KeyboxOutcome clean = outcomeOf(KeyboxStatus::kWritten, 0, "qx-0001", "out/qx-0001.kdb", kDigest);
  clean.readerWarnings = &none;  // no warnings: no field
  const struct {
    const char* name;
    KeyboxOutcome keybox;
    std::vector<std::string> fields;
    const char* json;  // the line, with the digest as "D"
  } cases[] = {
      {"written", clean,
       {"data_file", "index", "device_id", "status", "key_file", "record_sha256"},
       R"({"data_file":"batch.xml","index":0,"device_id":"qx-0001","status":"written","key_file":"out/qx-0001.kdb","record_sha256":"D"})"},
      {"warned", warned,
       {"data_file", "index", "device_id", "status", "warnings", "key_file", "record_sha256"},
       R"({"data_file":"batch.xml","index":3,"device_id":"qx-0004","status":"written","warnings":["has two RSA keys; the last one is used","rsa key does not match certificate 0","replaces the key file of an earlier keybox of this run"],"key_file":"out/qx-0004.kdb","record_sha256":"D"})"},
      {"present", outcomeOf(KeyboxStatus::kPresent, 4, "qx-0005", "out/qx-0005.kdb", kDigest),
       {"data_file", "index", "device_id", "status", "key_file", "record_sha256"},
       R"({"data_file":"batch.xml","index":4,"device_id":"qx-0005","status":"present","key_file":"out/qx-0005.kdb","record_sha256":"D"})"},
      {"skipped", outcomeOf(KeyboxStatus::kSkipped, 1, "qx-0002", "", nullptr, "rsa certificate 2 does not decode"),
       {"data_file", "index", "device_id", "status", "reason"},
       R"({"data_file":"batch.xml","index":1,"device_id":"qx-0002","status":"skipped","reason":"rsa certificate 2 does not decode"})"},
      // A failed write gives no digest: nothing was written. The system's
      // reason, then the writer's line without its line break.
      {"failed",
       outcomeOf(KeyboxStatus::kFailed, 2, "qx-0003", "out/qx-0003.kdb", kDigest,
                 "cannot write out/qx-0003.kdb: No space left on device", "out/qx-0003.kdb cannot be wrote. (28) \n"),
       {"data_file", "index", "device_id", "status", "reason", "key_file", "line"},
       R"({"data_file":"batch.xml","index":2,"device_id":"qx-0003","status":"failed","reason":"cannot write out/qx-0003.kdb: No space left on device","key_file":"out/qx-0003.kdb","line":"out/qx-0003.kdb cannot be wrote. (28) "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = reportKeyboxLine(c.keybox);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(fieldNames(ordered_json::parse(line)), c.fields);
    if (const size_t at = line.find(kDigestHex); at != std::string::npos) line.replace(at, 64, "D");
    EXPECT_EQ(line, c.json);
  }
}

TEST(ReportLines, DataFileErrorAndClosing) {
  const ordered_json e = ordered_json::parse(reportDataFileErrorLine("gone.xml", "No such file or directory"));
  EXPECT_EQ(e.dump(), R"({"data_file":"gone.xml","status":"error","reason":"No such file or directory"})");

  ReportCounts counts{100000, 2, 3, 1, 5, 1};
  RunFacts facts;
  facts.check = true;
  facts.version = "1.1";
  facts.started = "2027-01-03T06:10:00Z";
  facts.outDir = "res";
  facts.sync = true;
  facts.runKeyId = "0011223344556677";
  const std::vector<DataFileFacts> files = {{"a.xml", std::string(64, 'a'), 18617, 2}, {"-", std::string(64, 'b'), 0, 0}};
  EXPECT_EQ(reportClosingLine(counts, facts, files, 1, "2027-01-03T06:11:00Z"),
            R"({"written":100000,"replaced":2,"skipped":3,"failed":1,"present":5,"data_files_with_errors":1,)"
            R"("exit_status":1,"check":true,"version":"1.1","started":"2027-01-03T06:10:00Z",)"
            R"("ended":"2027-01-03T06:11:00Z","out_dir":"res","strict":false,"no_clobber":false,)"
            R"("skip_existing":false,"sync":true,"trust":null,"run_key_id":"0011223344556677","data_files":[)"
            R"({"name":"a.xml","sha256":")" + std::string(64, 'a') + R"(","keyboxes":2,"bytes":18617},)"
            R"({"name":"-","sha256":")" + std::string(64, 'b') + R"(","keyboxes":0,"bytes":0}]})");

  // A stopped run says by which signal; a trust bundle is named with its digest.
  facts.trust = "roots.pem";
  facts.trustSha256 = std::string(64, 'c');
  const ordered_json stopped = ordered_json::parse(reportClosingLine({}, facts, {}, 143, "x", signalName(SIGTERM)));
  EXPECT_EQ(stopped["interrupted"], "SIGTERM");
  EXPECT_EQ(stopped["exit_status"], 143);
  EXPECT_EQ(stopped["trust"], (ordered_json{{"file", "roots.pem"}, {"sha256", std::string(64, 'c')}}));
  EXPECT_EQ(stopped["data_files"], ordered_json::array());
  EXPECT_EQ(rfc3339Utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339Utc(1798956600), "2027-01-03T06:10:00Z");
}

// Identifiers, paths and reasons come from outside: the line stays one line
// of valid JSON whatever bytes they hold.
TEST(ReportLines, OutsideTextStaysOneValidLine) {
  const std::string id = "id\n{\"status\":\"written\"}\xff";
  KeyboxOutcome k = outcomeOf(KeyboxStatus::kSkipped, 4, id, "", nullptr, "device identifier \"x\ty\"");
  k.dataFilePath = "dir/\xe9t\xe9.xml";
  const std::string line = reportKeyboxLine(k);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const ordered_json j = ordered_json::parse(line);
  EXPECT_EQ(j["device_id"], "id\n{\"status\":\"written\"}\xc3\xbf");
  EXPECT_EQ(j["data_file"], "dir/\xc3\xa9t\xc3\xa9.xml");
  EXPECT_EQ(j["status"], "skipped");
  EXPECT_EQ(j["reason"], "device identifier \"x\ty\"");
}

}  // namespace
}  // namespace qx
