// qxinspect as a command: statuses, files and directories, jobs, options.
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

// ---- the command ----

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(CommandTest, ExitStatuses) {
  test::ScopedTempDir dir;
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  writeBytes("dev-1.kdb", kf.bytes);
  kf.bytes[kKdbHeaderSize + 1] ^= 1;
  std::filesystem::create_directory("bad");
  writeBytes("bad/dev-1.kdb", kf.bytes);

  test::ProcessResult ok = runInspector({"dev-1.kdb"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out.rfind("dev-1.kdb: ok\n", 0), 0u);
  EXPECT_EQ(ok.err, "qxinspect: 1 files, 1 passed, 0 failed\n");

  test::ProcessResult failed = runInspector({"dev-1.kdb", "bad/dev-1.kdb"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "qxinspect: 2 files, 1 passed, 1 failed\n");
  EXPECT_NE(failed.out.find("\nbad/dev-1.kdb: FAILED: record.magic: "), std::string::npos);

  // The readable files are still checked and reported. A directory with no
  // key file in it is an empty batch, not a checked one.
  std::filesystem::create_directory("empty");
  test::ProcessResult missing = runInspector({"--quiet", "bad/dev-1.kdb", "nope.kdb", "dev-1.kdb", "empty"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "qxinspect: cannot read nope.kdb: No such file or directory\n"
            "qxinspect: no key file in empty\n");
  EXPECT_EQ(lineCount(missing.out), 2);
  EXPECT_EQ(missing.out.rfind("bad/dev-1.kdb: FAILED", 0), 0u);
  EXPECT_NE(missing.out.find("\ndev-1.kdb: ok\n"), std::string::npos);

  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{}, {"--json"}, {"--verbose", "dev-1.kdb"}, {"-qx", "dev-1.kdb"}}) {
    test::ProcessResult r = runInspector(usage);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: qxinspect"), std::string::npos);
  }
  test::ProcessResult help = runInspector({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: qxinspect [--json] [--quiet] [-j N] FILE|DIRECTORY...\n", 0), 0u);
  for (const char* flag : {"--version", "-V"}) {
    test::ProcessResult version = runInspector({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "qxinspect " QX_VERSION "\n");
  }
  // After "--" a name that looks like an option is a file.
  EXPECT_EQ(runInspector({"--", "--json"}).err,
            "qxinspect: cannot read --json: No such file or directory\n"
            "qxinspect: 1 files, 0 passed, 0 failed, 1 not read\n");
}

TEST(CommandTest, WhatIsNotARegularFileIsRefusedUnread) {
  test::ScopedTempDir dir;
  writeBytes("dev-1.kdb", buildKeyFile("dev-1", rsaSection(), ecSection()).bytes);
  ASSERT_EQ(mkfifo("pipe.kdb", 0600), 0);
  // A writer that never writes: reading the FIFO would wait for it forever.
  const int writer = open("pipe.kdb", O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  alarm(30);  // a qxinspect that blocks ends this test instead of hanging it
  test::ProcessResult r = runInspector({"--quiet", "pipe.kdb", "/dev/zero", "dev-1.kdb"});
  alarm(0);
  close(writer);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "qxinspect: cannot read pipe.kdb: not a regular file\n"
            "qxinspect: cannot read /dev/zero: not a regular file\n");
  EXPECT_EQ(r.out, "dev-1.kdb: ok\n");
}

TEST(CommandTest, DirectoryStandsForItsKeyFilesInNameOrder) {
  test::ScopedTempDir dir;
  // Byte order, whatever the locale: upper case before '_' before lower case,
  // and bytes above 0x7f last.
  // Hidden names too: an identifier may start with a dot.
  writeKeyFiles("keys", {"b", "\xc3\xa9", "a", "B", "_x", "a0", ".dev-0001"});
  // Neither a key file's name nor one at all: passed over.
  test::writeFile("keys/notes.txt", "not a key file");
  test::writeFile("keys/.a.kdb.Xa12bc", "a temporary file");
  writeKeyFiles(".", {"single"});

  test::ProcessResult r = runInspector({"--quiet", "keys", "single.kdb", "keys/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string listed;
  for (const char* shown : {".dev-0001", "B", "_x", "a", "a0", "b", "\\xc3\\xa9"}) {
    listed += std::string("keys/") + shown + ".kdb: ok\n";
  }
  EXPECT_EQ(r.out, listed + "single.kdb: ok\n" + listed);

  // A damaged key file under a hidden name does not go unnoticed.
  test::writeFile("keys/.damaged.kdb", "damaged");
  ASSERT_EQ(chmod("keys/.damaged.kdb", 0600), 0);
  r = runInspector({"--quiet", "keys"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "keys/.damaged.kdb: FAILED: file.size: file is 7 bytes; expected 49580\n" + listed);
}

TEST(CommandTest, NamesAreShownEscaped) {
  test::ScopedTempDir dir;
  const std::string id = "a\nb\x1b[0m";
  writeKeyFiles(".", {id});
  test::ProcessResult r = runInspector({"--quiet", id + ".kdb", "gone\r\n.kdb"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "a\\x0ab\\x1b[0m.kdb: ok\n");
  EXPECT_EQ(r.err, "qxinspect: cannot read gone\\x0d\\x0a.kdb: No such file or directory\n");
  nlohmann::json j = nlohmann::json::parse(runInspector({"--json", id + ".kdb"}).out);
  EXPECT_EQ(j[0]["path"], id + ".kdb");

  // Names that differ only in bytes that are not UTF-8 stay apart in JSON,
  // each such byte written as the run report writes it.
  writeKeyFiles(".", {"bad\xff", "bad\xfe"});
  r = runInspector({"--json", "--quiet", "bad\xff.kdb", "bad\xfe.kdb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\": \"bad\\u00ff.kdb\""), std::string::npos) << r.out;
  j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j[0]["path"], "bad\xc3\xbf.kdb");
  EXPECT_EQ(j[1]["path"], "bad\xc3\xbe.kdb");
}

TEST(CommandTest, AnyNumberOfJobsGivesTheSameOutput) {
  test::ScopedTempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("k" + std::to_string(100 + i));
  writeKeyFiles("batch", ids);
  // Every kind of verdict, spread over the batch: failed checks, a short
  // file, a FIFO and a directory that are refused.
  for (int i = 3; i < 40; i += 7) {
    Bytes bytes = buildKeyFile(ids[i], rsaSection(), ecSection()).bytes;
    bytes[kKdbHeaderSize + 40 + i] ^= 0x20;
    writeBytes("batch/" + ids[i] + ".kdb", bytes);
  }
  test::writeFile("batch/k111.kdb", "short");
  std::filesystem::remove("batch/k120.kdb");
  ASSERT_EQ(mkfifo("batch/k120.kdb", 0600), 0);
  std::filesystem::remove("batch/k130.kdb");
  std::filesystem::create_directory("batch/k130.kdb");
  const std::vector<std::string> files = {"batch", "missing.kdb", "batch/k105.kdb"};

  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, {"--quiet"}, {"--json"}, {"--json", "--quiet"}}) {
    SCOPED_TRACE(form.empty() ? "human" : form[0] + (form.size() > 1 ? " " + form[1] : ""));
    std::vector<std::string> args = form;
    args.insert(args.end(), {"-j", "1"});
    args.insert(args.end(), files.begin(), files.end());
    const test::ProcessResult one = runInspector(args);
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.out.find("batch/k103.kdb"), std::string::npos);
    for (const std::vector<std::string>& jobs :
         {std::vector<std::string>{"-j3"}, {"--jobs", "8"}, {"--jobs=16"}, {"-j", "256"}, {}}) {
      SCOPED_TRACE(jobs.empty() ? "default" : jobs[0]);
      args = form;
      args.insert(args.end(), jobs.begin(), jobs.end());
      args.insert(args.end(), files.begin(), files.end());
      EXPECT_EQ(everything(runInspector(args)), everything(one));
    }
    if (form.empty() || form[0] != "--json") continue;
    nlohmann::json j = nlohmann::json::parse(one.out);
    const bool quiet = form.size() == 2;
    // 40 names and one given twice, each with its element, the three not
    // read with their reasons; the totals.
    ASSERT_EQ(j.size(), quiet ? 42u : 43u);
    EXPECT_EQ(j[0]["path"], "batch/k100.kdb");
    EXPECT_EQ(j[3]["ok"], false);
    EXPECT_EQ(j[20]["path"], "batch/k120.kdb");
    EXPECT_EQ(j[20]["failures"][0]["check"], "file.unreadable");
    EXPECT_EQ(j[39]["path"], "batch/k139.kdb");
    EXPECT_EQ(j[40]["path"], "missing.kdb");
    EXPECT_EQ(j[40]["failures"][0]["message"], "No such file or directory");
    EXPECT_EQ(j[41]["path"], "batch/k105.kdb");
    // Six damaged and the short one failed; the FIFO, the directory and the
    // missing name were not read.
    if (!quiet) {
      EXPECT_EQ(j[42], nlohmann::json::parse(R"({"files":42,"passed":32,"failed":7,"not_read":3})"));
    }
  }
}

TEST(CommandTest, JobCountMustBeAWholeNumberFrom1To256) {
  test::ScopedTempDir dir;
  writeKeyFiles(".", {"dev-1"});
  for (const std::vector<std::string>& good :
       {std::vector<std::string>{"-j", "1"}, {"-j256"}, {"--jobs", "2"}, {"--jobs=16"}, {"-j", "007"}}) {
    SCOPED_TRACE(good[0]);
    std::vector<std::string> args = good;
    args.push_back("dev-1.kdb");
    EXPECT_EQ(runInspector(args).status, 0);
  }
  const std::string range = "qxinspect: option -j needs a whole number from 1 to 256, not ";
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-j", "0", "dev-1.kdb"}, range + "\"0\""},
      {{"-j", "257", "dev-1.kdb"}, range + "\"257\""},
      {{"-j", "99999999999999999999", "dev-1.kdb"}, range + "\"99999999999999999999\""},
      {{"-j", "-1", "dev-1.kdb"}, range + "\"-1\""},
      {{"-j", "+4", "dev-1.kdb"}, range + "\"+4\""},
      {{"-j", " 4", "dev-1.kdb"}, range + "\" 4\""},
      {{"-j4x", "dev-1.kdb"}, range + "\"4x\""},
      {{"--jobs=", "dev-1.kdb"}, "qxinspect: option --jobs needs a whole number from 1 to 256, not \"\""},
      {{"-j", "dev-1.kdb"}, range + "\"dev-1.kdb\""},  // the word after -j is its value
      {{"-j", "\x1b[2J", "dev-1.kdb"}, range + "\"\\x1b[2J\""},
      {{"dev-1.kdb", "-j"}, "qxinspect: option -j needs a value"},
      {{"dev-1.kdb", "--jobs"}, "qxinspect: option --jobs needs a value"},
  };
  for (const auto& [args, message] : bad) expectUsageError(args, message);
}

TEST(CommandTest, QuietAndJson) {
  test::ScopedTempDir dir;
  KeyFile kf = buildKeyFile("dev-1", rsaSection(), ecSection());
  writeBytes("dev-1.kdb", kf.bytes);
  kf.bytes[kKdbHeaderSize + kCaRecReserved] ^= 1;
  writeBytes("dev-2.kdb", kf.bytes);

  test::ProcessResult quiet = runInspector({"--quiet", "dev-1.kdb", "dev-2.kdb"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(lineCount(quiet.out), 2);
  EXPECT_EQ(quiet.out.rfind("dev-1.kdb: ok\ndev-2.kdb: FAILED: record.reserved: ", 0), 0u);

  test::ProcessResult json = runInspector({"dev-1.kdb", "--json", "dev-2.kdb"});
  EXPECT_EQ(json.status, 1);
  nlohmann::json j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[2], nlohmann::json::parse(R"({"files":2,"passed":1,"failed":1,"not_read":0})"));
  EXPECT_EQ(j[0]["path"], "dev-1.kdb");
  EXPECT_EQ(j[0]["ok"], true);
  EXPECT_EQ(j[0]["ec"]["certificates"][1]["subject"], "CN=ec test intermediate,O=qx test");
  EXPECT_EQ(j[1]["ok"], false);
  EXPECT_EQ(j[1]["failures"][0]["check"], "record.reserved");

  // Neither the run key nor key material appears in any form of the output.
  const std::string runKeyHex = hex(kRunKey, sizeof kRunKey);
  const Bytes& ecKey = ecSection().key;
  const std::string ecScalarHex = hex(ecKey.data() + 7, 32);
  for (const std::string& out : {json.out, runInspector({"dev-1.kdb"}).out}) {
    EXPECT_EQ(out.find(runKeyHex), std::string::npos);
    EXPECT_EQ(out.find(ecScalarHex), std::string::npos);
  }
}

}  // namespace
}  // namespace qx
