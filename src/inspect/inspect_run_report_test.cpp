// qxinspect --report: a run report held against a directory of key files.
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
#include "inspector_command.h"
#include "json_report_testutil.h"
#include "key_forms.h"
#include "support/key_check.h"
#include "testutil.h"


namespace qx {
namespace {

using test::jsonReport;
using namespace test::built;
using namespace test::inspector;

/// The record SHA-256 a key file's header holds, as the run report writes it.
std::string headerSha(const std::string& path) {
  const std::string bytes = test::readFile(path);
  EXPECT_GE(bytes.size(), offsetof(KdbHeader, recordSha256) + 32);
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()) + offsetof(KdbHeader, recordSha256), 32);
}

/// A run report's object for a written key file, with its line break.
std::string writtenLine(const std::string& id, const std::string& keyFile, const std::string& sha) {
  std::string line = R"({"data_file":"b.xml","index":0,"device_id":")" + id + R"(","status":"written","key_file":")" +
                     keyFile + "\"";
  if (!sha.empty()) line += R"(,"record_sha256":")" + sha + "\"";
  return line + "}\n";
}

/// One run report held against keys/ (dev-1 and dev-2, both sound), and
/// what qxinspect --quiet makes of it.
struct RunReportCase {
  std::string name;
  std::string report;
  int status;
  std::string out;  // all of standard output
  std::string err;  // all of standard error
};

/// A run report's closing object with these counts, with its line break.
std::string closingLine(int written, int replaced = 0, int skipped = 0, int failed = 0, int present = 0,
                        int errors = 0, const std::string& interrupted = "") {
  std::string line = "{\"written\":" + std::to_string(written) + ",\"replaced\":" + std::to_string(replaced) +
                     ",\"skipped\":" + std::to_string(skipped) + ",\"failed\":" + std::to_string(failed) +
                     ",\"present\":" + std::to_string(present) + ",\"data_files_with_errors\":" +
                     std::to_string(errors) + ",\"exit_status\":0,\"check\":false";
  if (!interrupted.empty()) line += ",\"interrupted\":\"" + interrupted + "\"";
  return line + "}\n";
}

// Each report, whole, edited or cut, against the same directory: the join is
// exact or it fails, and a report that names a file it cannot be held
// against is refused before any file is read.
TEST(CommandTest, RunReportAgainstADirectory) {
  test::ScopedTempDir dir;
  writeKeyFiles("keys", {"dev-1", "dev-2"});
  const std::string sha1 = headerSha("keys/dev-1.kdb"), sha2 = headerSha("keys/dev-2.kdb");
  const std::string other = std::string(64, 'e');
  const std::string w1 = writtenLine("dev-1", "out/dev-1.kdb", sha1), w2 = writtenLine("dev-2", "out/dev-2.kdb", sha2);
  std::string p1 = w1;
  p1.replace(p1.find("\"written\""), 9, "\"present\"");
  const std::string closing = closingLine(2);
  const std::string bothOk = "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\n";
  const std::string skipped = R"({"data_file":"b.xml","index":2,"device_id":"dev-9","status":"skipped","reason":"no key"})"
                              "\n";
  const std::string failed =
      R"({"data_file":"b.xml","index":3,"device_id":"dev-8","status":"failed","reason":"cannot write out/dev-8.kdb: Is a directory"})"
      "\n";
  const std::string error = R"({"data_file":"c.xml","status":"error","reason":"No such file or directory"})"
                            "\n";
  const std::string unexpected2 = "keys/dev-2.kdb: FAILED: report.unexpected: the key file is not named in run.jsonl\n";
  const RunReportCase cases[] = {
      {"all present and equal", w1 + w2 + closing, 0, bothOk, ""},
      {"one missing", w1 + w2 + writtenLine("dev-3", "out/dev-3.kdb", sha1) + closingLine(3), 1,
       bothOk + "keys/dev-3.kdb: FAILED: report.missing: no such key file; run.jsonl line 3 has it written for dev-3\n",
       ""},
      {"one differs", w1 + writtenLine("dev-2", "out/dev-2.kdb", other) + closing, 1,
       "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: FAILED: report.record_sha256: record SHA-256 is " + sha2 +
           "; run.jsonl line 2 gives " + other + " for dev-2\n",
       ""},
      // The later keybox of a name replaced the earlier one's key file.
      {"the later of a name counts", writtenLine("dev-2", "out/dev-2.kdb", other) + w1 + w2 + closingLine(3, 1), 0,
       bothOk, ""},
      {"every status counted", skipped + failed + error + w1 + w2 + closingLine(2, 0, 1, 1, 0, 1), 0, bothOk, ""},
      {"present from before the run", p1 + w2 + closingLine(1, 0, 0, 0, 1), 0, bothOk, ""},
      {"looked up by name", writtenLine("dev-1", "elsewhere/dev-1.kdb", sha1) + w2 + closing, 0, bothOk, ""},
      {"a closing line without its line break", w1 + w2 + closing.substr(0, closing.size() - 1), 0, bothOk, ""},
      // What the report does not say fails.
      {"a key file it does not name", w1 + closingLine(1), 1, "keys/dev-1.kdb: ok\n" + unexpected2, ""},
      {"cut at a line", w1 + w2, 1, bothOk + "run.jsonl: FAILED: report.incomplete: no closing object: the report was cut short\n",
       ""},
      {"a keybox's line taken out", w1 + closing, 1,
       "keys/dev-1.kdb: ok\n" + unexpected2 +
           "run.jsonl: FAILED: report.incomplete: the closing object (line 2) says written 2; the objects before it "
           "give 1\n",
       ""},
      {"a count edited", w1 + w2 + closingLine(2, 0, 1), 1,
       bothOk + "run.jsonl: FAILED: report.incomplete: the closing object (line 3) says skipped 1; the objects before "
                "it give 0\n",
       ""},
      {"a count missing", w1 + w2 + R"({"written":2,"exit_status":0})" "\n", 1,
       bothOk + "run.jsonl: FAILED: report.incomplete: the closing object (line 3) says replaced no count; the "
                "objects before it give 0\n",
       ""},
      {"an object after the closing one", w1 + closingLine(1) + w2, 1,
       "keys/dev-1.kdb: ok\n" + unexpected2 + "run.jsonl: FAILED: report.incomplete: 1 objects after the closing object (line 2)\n",
       ""},
      // A stopped run's report is joined as far as it goes.
      {"interrupted", w1 + closingLine(1, 0, 0, 0, 0, 0, "SIGTERM"), 1,
       "keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\nrun.jsonl: FAILED: report.interrupted: the run was stopped by SIGTERM; "
       "run.jsonl is joined as far as it goes, and key files it does not name are not failed\n",
       ""},
      // Refused before any file is read.
      {"cut inside a line", w1 + w2.substr(0, 40), 2, "", "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"a line that does not parse", w1 + R"({"status":"written")" "\n" + w2, 2, "",
       "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"an empty line", w1 + "\n" + w2, 2, "", "qxinspect: run.jsonl line 2: not a JSON object\n"},
      {"not an object", "[1]\n", 2, "", "qxinspect: run.jsonl line 1: not a JSON object\n"},
      {"written without record_sha256", w1 + skipped + writtenLine("dev-2", "out/dev-2.kdb", "") + closing, 2, "",
       "qxinspect: run.jsonl line 3: written object without record_sha256\n"},
      {"written without key_file", R"({"device_id":"dev-1","status":"written"})" "\n", 2, "",
       "qxinspect: run.jsonl line 1: written object without key_file\n"},
      {"present without device_id", R"({"status":"present","key_file":"out/dev-1.kdb","record_sha256":")" + sha1 + "\"}\n",
       2, "", "qxinspect: run.jsonl line 1: present object without device_id\n"},
      {"a digest in capitals", w1 + writtenLine("dev-2", "out/dev-2.kdb", std::string(64, 'E')), 2, "",
       "qxinspect: run.jsonl line 2: record_sha256 is not 64 lowercase hexadecimal digits\n"},
  };
  for (const RunReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile("run.jsonl", c.report);
    const test::ProcessResult r = runInspector({"--quiet", "--report", "run.jsonl", "keys"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // The report itself is a regular file, never followed and never waited
  // for: a link, a FIFO (without a writer) or a directory is refused at once.
  test::writeFile("run.jsonl", w1 + w2 + closing);
  ASSERT_EQ(symlink("run.jsonl", "link.jsonl"), 0);
  ASSERT_EQ(mkfifo("fifo.jsonl", 0600), 0);
  for (const auto& [name, reason] : {std::pair{"link.jsonl", "is a symbolic link"}, {"fifo.jsonl", "not a regular file"},
                                     {"keys", "not a regular file"}}) {
    const test::ProcessResult refused = runInspector({"--quiet", "--report", name, "keys"});
    EXPECT_EQ(refused.status, 2) << name;
    EXPECT_EQ(refused.out, "") << name;
    EXPECT_EQ(refused.err, std::string("qxinspect: cannot read ") + name + ": " + reason + "\n");
  }

  // The count of what is missing closes the run, and JSON has the missing
  // key file as an element of its own.
  test::writeFile("run.jsonl", w1 + w2 + writtenLine("dev-\\u001b3", "out/dev-\\u001b3.kdb", sha1) + closingLine(3));
  test::ProcessResult r = runInspector({"--report=run.jsonl", "keys/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\nkeys/dev-\\x1b3.kdb: FAILED: report.missing: no such key file; run.jsonl line 3 has it "
                       "written for dev-\\x1b3\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "qxinspect: 2 files, 2 passed, 0 failed, 1 missing\n");
  r = runInspector({"--json", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 1);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[1]["record_sha256"], sha2);
  EXPECT_EQ(j[2]["path"], "keys/dev-\x1b" "3.kdb");
  EXPECT_EQ(j[2]["ok"], false);
  EXPECT_EQ(j[2]["failures"][0]["check"], "report.missing");
  EXPECT_EQ(j[3], nlohmann::json::parse(R"({"files":2,"passed":2,"failed":0,"not_read":0,"missing":1})"));

  // A key file the report names that cannot be read is said once, as not
  // read; in JSON it has its element with the reason.
  std::filesystem::remove("keys/dev-2.kdb");
  ASSERT_EQ(mkfifo("keys/dev-2.kdb", 0600), 0);
  test::writeFile("run.jsonl", w1 + w2 + closing);
  r = runInspector({"--quiet", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "keys/dev-1.kdb: ok\n");
  EXPECT_EQ(r.err, "qxinspect: cannot read keys/dev-2.kdb: not a regular file\n");
  r = runInspector({"--json", "--quiet", "--report", "run.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  const nlohmann::json unread = nlohmann::json::parse(r.out);
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(unread[1]["path"], "keys/dev-2.kdb");
  EXPECT_EQ(unread[1]["ok"], false);
  EXPECT_EQ(unread[1]["failures"][0], nlohmann::json::parse(R"({"check":"file.unreadable","message":"not a regular file"})"));

  r = runInspector({"--report", "none.jsonl", "keys"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qxinspect: cannot read none.jsonl: No such file or directory\n");
  for (const std::vector<std::string>& usage : {std::vector<std::string>{"--report", "run.jsonl", "keys/dev-1.kdb"},
                                                {"--report", "run.jsonl", "keys", "keys"},
                                                {"--report", "run.jsonl", "nowhere"}}) {
    expectUsageError(usage, "qxinspect: --report checks one directory of key files");
  }
}

// Each form of an option does what its plain form does: -q is --quiet,
// short options group, and a long option's value may follow an '='.
TEST(CommandTest, OptionForms) {
  test::ScopedTempDir dir;
  writeKeyFiles("keys", {"dev-1", "dev-2"});
  Bytes damaged = buildKeyFile("dev-3", rsaSection(), ecSection()).bytes;
  damaged[kKdbHeaderSize + 100] ^= 1;
  writeBytes("keys/dev-3.kdb", damaged);
  test::writeFile("run.jsonl", writtenLine("dev-1", "out/dev-1.kdb", headerSha("keys/dev-1.kdb")));
  const std::vector<std::string> pairs[][2] = {
      {{"-q"}, {"--quiet"}},
      {{"-qj4"}, {"--quiet", "-j", "4"}},
      {{"-qj", "4"}, {"--quiet", "--jobs", "4"}},
      {{"-jq"}, {"-j", "q"}},  // the rest of the group is -j's value
      {{"--jobs=4"}, {"--jobs", "4"}},
      {{"-q", "--json"}, {"--json", "--quiet"}},
      {{"--report=run.jsonl"}, {"--report", "run.jsonl"}},
      {{"-q", "--report=run.jsonl"}, {"--quiet", "--report", "run.jsonl"}},
  };
  for (const auto& [form, plain] : pairs) {
    SCOPED_TRACE(form[0] + (form.size() > 1 ? " " + form[1] : ""));
    std::vector<std::string> a = form, b = plain;
    a.push_back("keys");
    b.push_back("keys");
    EXPECT_EQ(everything(runInspector(a)), everything(runInspector(b)));
  }
  test::ProcessResult quiet = runInspector({"-qj4", "keys"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out.rfind("keys/dev-1.kdb: ok\nkeys/dev-2.kdb: ok\nkeys/dev-3.kdb: FAILED: ", 0), 0u);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(runInspector({"-qV"}).out, "qxinspect " QX_VERSION "\n");
  EXPECT_EQ(runInspector({"-hq"}).out.rfind("usage: qxinspect ", 0), 0u);

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"keys", "-qj"}, "qxinspect: option -j needs a value"},
      {{"keys", "--report"}, "qxinspect: option --report needs a value"},
      {{"--report=", "keys"}, "qxinspect: option --report needs a value"},
      {{"--quiet=yes", "keys"}, "qxinspect: unknown option --quiet=yes"},
      {{"-qx", "keys"}, "qxinspect: unknown option -qx"},
      {{"-q\x1b", "keys"}, "qxinspect: unknown option -q\\x1b"},
  };
  for (const auto& [args, message] : bad) expectUsageError(args, message);
}

}  // namespace
}  // namespace qx
