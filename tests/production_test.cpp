// Production runs end to end: the run report against standard error and the
// key files in out, the dry run against the real one, --sync, and the
// consistency checks, on one mixed batch.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kHeaderSize = 12576;
constexpr size_t kKeyFileSize = 49580;
constexpr size_t kHeaderShaOffset = 24;

std::string hex(const unsigned char* bytes, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < len; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<json> reportObjects(const std::string& path) {
  std::vector<json> objects;
  for (const std::string& line : lines(test::readFile(path))) objects.push_back(json::parse(line));
  return objects;
}

/// Every name below dir, recursively, with each regular file's bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    files[name] = e.is_regular_file() ? test::readFile(e.path().string()) : std::string("<dir>");
  }
  return files;
}

test::TestKey withDamagedCertificate(test::TestKey key) {
  key.certPems[0] = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  return key;
}

/// The device certificate straight under the root: the intermediate left out.
test::TestKey withoutIntermediate(test::TestKey key) {
  key.certPems.erase(key.certPems.begin() + 1);
  return key;
}

/// The mixed batch: good keyboxes, a refusal, a repeated identifier, a
/// keybox that fails a consistency check, a data file that does not exist
/// and one with an XML error after its first keybox.
class ProductionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::TestKey& rsa = test::rsaTestKey();
    const test::TestKey& ec = test::ecTestKey();
    test::writeFile(dir.path() + "/batch.xml",
                    test::dataFileXml(4, {test::keyboxXml("qx-0001", rsa, ec),
                                          test::keyboxXml("qx-0002", withDamagedCertificate(rsa), ec),
                                          test::keyboxXml("qx-0001", rsa, ec),
                                          test::keyboxXml("qx-0004", rsa, withoutIntermediate(ec))}));
    std::string broken = test::dataFileXml(2, {test::keyboxXml("qx-0005", rsa, ec)});
    broken.insert(broken.rfind("</KeyboxFile>"), "  <Keybox DeviceID=\"qx-0006\"><</Keybox>\n");
    test::writeFile(dir.path() + "/broken.xml", broken);
  }

  test::ProcessResult pack(std::vector<std::string> options) {
    std::vector<std::string> argv = {test::packerPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const char* file : {"batch.xml", "missing.xml", "broken.xml"}) argv.push_back(file);
    return test::runProcess(argv, dir.path());
  }

  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  test::ScopedTempDir dir{false};
};

TEST_F(ProductionTest, ReportMatchesStandardErrorAndTheKeyFiles) {
  const test::ProcessResult run = pack({"-q", "--report", "run.jsonl"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<json> report = reportObjects(at("run.jsonl"));
  // One object per keybox in input order, the two file errors where they
  // fall, the closing object last.
  std::vector<std::string> shape;
  for (const json& o : report) {
    if (o.contains("exit_status")) {
      shape.push_back("closing");
    } else if (o["status"] == "error") {
      shape.push_back(o["data_file"].get<std::string>() + " error");
    } else {
      shape.push_back(o["data_file"].get<std::string>() + " " + std::to_string(o["index"].get<int>()) + " " +
                      o["device_id"].get<std::string>() + " " + o["status"].get<std::string>());
    }
  }
  EXPECT_EQ(shape, (std::vector<std::string>{"batch.xml 0 qx-0001 written", "batch.xml 1 qx-0002 skipped",
                                             "batch.xml 2 qx-0001 written", "batch.xml 3 qx-0004 written",
                                             "missing.xml error", "broken.xml 0 qx-0005 written",
                                             "broken.xml error", "closing"}));
  ASSERT_EQ(report.size(), shape.size());

  // Each refusal and each file error is the line standard error gave.
  const std::string& err = run.err;
  for (const json& o : report) {
    if (o.contains("exit_status") || o["status"] == "written") continue;
    const std::string reason = o["reason"];
    if (o["status"] == "skipped") {
      EXPECT_NE(err.find("Error: keybox \"" + o["device_id"].get<std::string>() + "\" skipped: " + reason + "\n"),
                std::string::npos)
          << reason;
    } else {
      EXPECT_NE(err.find(reason), std::string::npos) << reason;
    }
  }
  EXPECT_EQ(report[4]["reason"], "No such file or directory");
  EXPECT_NE(report[6]["reason"].get<std::string>().find(" at line "), std::string::npos);
  EXPECT_NE(err.find("Warning: keybox \"qx-0004\" ecdsa certificate 0 is not issued by certificate 1\n"),
            std::string::npos)
      << err;

  // The closing object is the summary line and the exit status.
  const json& closing = report.back();
  EXPECT_EQ(closing, json::parse(R"({"written":4,"skipped":1,"data_files_with_errors":2,"exit_status":1})"));
  EXPECT_NE(err.find("qxpacker: 4 key files written, 1 keyboxes skipped, 2 data files with errors\n"),
            std::string::npos);

  // out holds exactly the key files named written, each with the digest of
  // the last keybox that named it, in its header and over its record.
  std::map<std::string, std::string> lastDigest;
  for (const json& o : report)
    if (o.value("status", "") == "written") lastDigest[o["key_file"]] = o["record_sha256"];
  std::set<std::string> inOut;
  for (const auto& e : fs::directory_iterator(at("out"))) inOut.insert("out/" + e.path().filename().string());
  std::set<std::string> named;
  for (const auto& [file, digest] : lastDigest) named.insert(file);
  EXPECT_EQ(inOut, named);
  for (const auto& [file, digest] : lastDigest) {
    const std::string bytes = test::readFile(at(file));
    ASSERT_EQ(bytes.size(), kKeyFileSize) << file;
    unsigned char sha[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()) + kHeaderSize, kKeyFileSize - kHeaderSize, sha);
    EXPECT_EQ(hex(sha, sizeof sha), digest) << file;
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(bytes.data()) + kHeaderShaOffset, 32), digest) << file;
  }
  // No temporary file of the report or of a key file is left.
  for (const auto& [name, content] : tree(dir.path())) EXPECT_NE(name.find("/."), 0u) << name;
  EXPECT_FALSE(test::fileExists(at(".run.jsonl")));
}

TEST_F(ProductionTest, CheckLeavesTheDirectoryAsItWasAndEndsAsTheRealRun) {
  const std::map<std::string, std::string> before = tree(dir.path());
  const test::ProcessResult check = pack({"--check"});
  EXPECT_EQ(tree(dir.path()), before);

  test::ScopedTempDir other(false);
  for (const char* file : {"batch.xml", "broken.xml"}) fs::copy_file(at(file), other.path() + "/" + file);
  std::vector<std::string> argv = {test::packerPath(), "batch.xml", "missing.xml", "broken.xml"};
  const test::ProcessResult real = test::runProcess(argv, other.path());

  EXPECT_EQ(check.status, real.status);
  // Standard error is the real run's, but for the consistency check that
  // refuses in a check run, and the summary line's words.
  std::string expected = real.err;
  const std::string warning = "Warning: keybox \"qx-0004\" ecdsa certificate 0 is not issued by certificate 1\n";
  ASSERT_NE(expected.find(warning), std::string::npos) << expected;
  expected.replace(expected.find(warning), warning.size(),
                   "Error: keybox \"qx-0004\" skipped: ecdsa certificate 0 is not issued by certificate 1\n");
  const std::string summary = "qxpacker: 4 key files written, 1 keyboxes skipped, 2 data files with errors\n";
  ASSERT_NE(expected.find(summary), std::string::npos) << expected;
  expected.replace(expected.find(summary), summary.size(),
                   "qxpacker: 3 key files would be written, 2 keyboxes skipped, 2 data files with errors\n");
  EXPECT_EQ(check.err, expected);
  // Standard output: the real run's lines but for the refused keybox's,
  // with the CRCs masked (each run has its own run key and time).
  const auto keyboxBlocks = [](const std::string& out, const std::string& leftOut) {
    std::vector<std::string> blocks(1);
    for (const std::string& line : lines(out)) {
      if (line.rfind("ca_data.header ", 0) == 0) blocks.emplace_back();
      blocks.back() += (line.rfind("CRC: ", 0) == 0 ? std::string("CRC: *") : line) + "\n";
    }
    std::vector<std::string> kept;
    for (const std::string& block : blocks)
      if (leftOut.empty() || block.find(leftOut) == std::string::npos) kept.push_back(block);
    return kept;
  };
  const std::vector<std::string> realBlocks = keyboxBlocks(real.out, "file:out/qx-0004.kdb\n");
  EXPECT_EQ(realBlocks.size(), 4u);  // the head, then the three keyboxes both runs write
  EXPECT_EQ(keyboxBlocks(check.out, ""), realBlocks);
}

// What stops a real run from writing a key file, a check run sees too, with
// the same lines and status, while it still makes and changes nothing.
TEST(CheckRun, MeetsTheDirectoryProblemsOfTheRealRun) {
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
  } cases[] = {
      {"out is a regular file", [](const std::string& dir) { test::writeFile(dir + "/out", "in the way"); }},
      {"a key file's name is a directory",
       [](const std::string& dir) { fs::create_directories(dir + "/out/qx-0001.kdb"); }},
      {"out exists", [](const std::string& dir) { fs::create_directories(dir + "/out"); }},
  };
  const std::string batch = test::dataFileXml(
      2, {test::keyboxXml("qx-0001", test::rsaTestKey(), test::ecTestKey()),
          test::keyboxXml("qx-0002", test::rsaTestKey(), test::ecTestKey())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir checkDir(false), realDir(false);
    for (const test::ScopedTempDir* d : {&checkDir, &realDir}) {
      test::writeFile(d->path() + "/batch.xml", batch);
      c.prepare(d->path());
    }
    const std::map<std::string, std::string> before = tree(checkDir.path());
    const test::ProcessResult check = test::runProcess({test::packerPath(), "--check", "batch.xml"}, checkDir.path());
    const test::ProcessResult real = test::runProcess({test::packerPath(), "batch.xml"}, realDir.path());
    EXPECT_EQ(tree(checkDir.path()), before);
    EXPECT_EQ(check.status, real.status);
    std::string realErr = real.err;
    const size_t written = realErr.find(" key files written,");
    ASSERT_NE(written, std::string::npos);
    realErr.replace(written, 19, " key files would be written,");
    EXPECT_EQ(check.err, realErr);
    std::vector<std::string> checkOut = lines(check.out), realOut = lines(real.out);
    for (auto* out : {&checkOut, &realOut})
      for (std::string& line : *out)
        if (line.rfind("CRC: ", 0) == 0) line = "CRC: *";
    EXPECT_EQ(checkOut, realOut);
  }
}

TEST_F(ProductionTest, CheckReportPredictsTheRealRunsReport) {
  const test::ProcessResult check = pack({"-q", "--check", "--report=check.jsonl"});
  const test::ProcessResult real = pack({"-q", "--report=real.jsonl"});
  std::vector<json> predicted = reportObjects(at("check.jsonl")), written = reportObjects(at("real.jsonl"));
  ASSERT_EQ(predicted.size(), written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    if (written[i].value("device_id", "") == "qx-0004") {
      EXPECT_EQ(predicted[i]["status"], "skipped");
      EXPECT_EQ(predicted[i]["reason"], "ecdsa certificate 0 is not issued by certificate 1");
    } else if (written[i].contains("exit_status")) {
      EXPECT_EQ(predicted[i]["written"], 3);
      EXPECT_EQ(predicted[i]["exit_status"], real.status);
    } else {
      EXPECT_EQ(predicted[i], written[i]);
    }
  }
  EXPECT_EQ(check.status, real.status);
}

TEST_F(ProductionTest, SyncPacksTheSame) {
  const test::ProcessResult plain = pack({"-q", "--report", "plain.jsonl"});
  const std::map<std::string, std::string> files = tree(at("out"));
  fs::remove_all(at("out"));
  const test::ProcessResult synced = pack({"-q", "--sync", "--report", "synced.jsonl"});
  EXPECT_EQ(synced.status, plain.status);
  EXPECT_EQ(synced.err, plain.err);
  EXPECT_EQ(test::readFile(at("synced.jsonl")), test::readFile(at("plain.jsonl")));
  std::map<std::string, std::string> syncedFiles = tree(at("out"));
  ASSERT_EQ(syncedFiles.size(), files.size());
  for (const auto& [name, bytes] : files)  // the records; headers carry each run's key and time
    EXPECT_EQ(syncedFiles[name].substr(kHeaderSize), bytes.substr(kHeaderSize)) << name;
}

TEST_F(ProductionTest, AReportThatCannotBeWrittenIsARunError) {
  const test::ProcessResult run =
      test::runProcess({test::packerPath(), "-q", "--report", "nowhere/run.jsonl", "batch.xml"}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("qxpacker: cannot write report nowhere/run.jsonl: No such file or directory\n"),
            std::string::npos)
      << run.err;
  // The packing went on.
  EXPECT_TRUE(test::fileExists(at("out/qx-0001.kdb")));
  EXPECT_TRUE(test::fileExists(at("out/qx-0004.kdb")));
}

// A report name that exists as a device is written through, never
// replaced; a link leads to the file that is replaced, and stays a link.
TEST_F(ProductionTest, AReportOnADeviceOrThroughALinkGoesWhereItLeads) {
  const test::ProcessResult plain = pack({"-q", "--report", "plain.jsonl"});
  fs::create_directory(at("reports"));
  ASSERT_EQ(symlink("reports/run.jsonl", at("link.jsonl").c_str()), 0);
  const test::ProcessResult linked = pack({"-q", "--report", "link.jsonl"});
  EXPECT_EQ(linked.status, plain.status);
  EXPECT_EQ(linked.err, plain.err);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("link.jsonl"))));
  EXPECT_EQ(test::readFile(at("reports/run.jsonl")), test::readFile(at("plain.jsonl")));
  const test::ProcessResult again = pack({"-q", "--report", "link.jsonl"});  // over the earlier report
  EXPECT_EQ(again.status, plain.status);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("link.jsonl"))));
  EXPECT_EQ(test::readFile(at("reports/run.jsonl")), test::readFile(at("plain.jsonl")));

  const test::ProcessResult toNull = pack({"-q", "--report", "/dev/null"});
  EXPECT_EQ(toNull.status, plain.status);
  EXPECT_EQ(toNull.err, plain.err);
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));
}

// --report -: standard output carries the report and nothing else; a
// problem line meant for it goes to standard error, the diagnostics are left
// out as with -q, and no file named "-" is made.
TEST_F(ProductionTest, AReportOnStandardOutputIsAllThatGoesThere) {
  test::ScopedTempDir other(false);
  for (const char* file : {"batch.xml", "broken.xml"}) fs::copy_file(at(file), other.path() + "/" + file);
  for (const std::string& d : {dir.path(), other.path()}) fs::create_directories(d + "/out/qx-0001.kdb");
  const test::ProcessResult toFile = test::runProcess(
      {test::packerPath(), "-q", "--report", "run.jsonl", "batch.xml", "missing.xml", "broken.xml"}, other.path());
  const test::ProcessResult toStdout = pack({"--report", "-"});
  EXPECT_EQ(toStdout.status, toFile.status);
  EXPECT_EQ(toStdout.out, test::readFile(other.path() + "/run.jsonl"));
  const std::string notWritten = "out/qx-0001.kdb cannot be wrote. (" + std::to_string(EISDIR) + ") \n";
  EXPECT_NE(toFile.out.find(notWritten), std::string::npos) << toFile.out;
  EXPECT_NE(toStdout.err.find(notWritten), std::string::npos) << toStdout.err;
  EXPECT_EQ(toStdout.err.find("Data File Type"), std::string::npos) << toStdout.err;
  EXPECT_FALSE(test::fileExists(at("-")));
  // The same with the option's other spelling; a file called "-" is ./-.
  EXPECT_EQ(pack({"-q", "--report=-"}).out, toStdout.out);
  const test::ProcessResult named = pack({"-q", "--report", "./-"});
  EXPECT_EQ(named.out, toFile.out);
  EXPECT_EQ(test::readFile(at("-")), toStdout.out);
}

TEST_F(ProductionTest, OptionErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"batch.xml", "--report"}, "Error: option --report needs a value.\n"},
      {{"--report=", "batch.xml"}, "Error: option --report needs a value.\n"},
      {{"--check=yes", "batch.xml"}, "Error: unknown option --check=yes.\n"},
      {{"--sync", "-x", "batch.xml"}, "Error: unknown option -x.\n"},
      // The report would replace a data file when the run ends.
      {{"--report", "batch.xml", "batch.xml"}, "Error: the report batch.xml is one of the data files.\n"},
      {{"--report=./batch.xml", "batch.xml"}, "Error: the report ./batch.xml is one of the data files.\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {test::packerPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::ProcessResult run = test::runProcess(argv, dir.path());
    EXPECT_EQ(run.status, 255) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(test::fileExists(at("out")));
  }
}

}  // namespace
}  // namespace qx
