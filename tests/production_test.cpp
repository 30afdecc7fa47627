// Production runs end to end: the run report against standard error and the
// key files in out, the dry run against the real one, --sync, and the
// consistency checks, on one mixed batch.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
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

/// The report's objects without what is each run's own (its times and its
/// run key), so that two runs' reports can be compared; a check run's flag
/// goes too when dropCheck.
std::vector<json> withoutRunFacts(std::vector<json> objects, bool dropCheck = false) {
  for (json& o : objects) {
    if (!o.contains("exit_status")) continue;
    for (const char* field : {"started", "ended", "run_key_id"}) o.erase(field);
    if (dropCheck) o.erase("check");
  }
  return objects;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char sha[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sha);
  return hex(sha, sizeof sha);
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

/// Holds a finished run's report against its standard error, its status
/// and the key files in outDir (below base): every count of the closing
/// object is that of the objects before it and of the summary line; each
/// refusal, failure and warning is the line standard error gave; outDir
/// holds exactly the key files named written or present, each with the
/// digest of the last object that named it; each data file read is named
/// with the digest and size of its bytes.
void checkReportAgrees(const test::ProcessResult& run, const std::vector<json>& report, const std::string& base,
                       const std::string& outDir, const std::vector<std::string>& dataFilesRead, bool dryRun = false) {
  // "-" is standard input, which the tests fill from batch.xml.
  ASSERT_FALSE(report.empty());
  const json& closing = report.back();
  ASSERT_TRUE(closing.contains("exit_status")) << closing.dump();
  EXPECT_EQ(closing["exit_status"], run.status);
  std::map<std::string, int> counts;
  size_t warnings = 0;
  std::map<std::string, std::string> lastDigest;
  std::set<std::string> presentNames;  // a repeated identifier finds its key file present again
  const std::string& err = run.err;
  for (size_t i = 0; i + 1 < report.size(); ++i) {
    const json& o = report[i];
    const std::string status = o["status"];
    ++counts[status];
    if (status == "error") continue;
    const std::string id = o["device_id"];
    for (const json& w : o.value("warnings", json::array())) {
      ++warnings;
      EXPECT_NE(err.find("Warning: keybox \"" + id + "\" " + w.get<std::string>() + "\n"), std::string::npos) << w;
      if (w == "replaces the key file of an earlier keybox of this run") ++counts["replaced"];
    }
    if (status == "skipped" || status == "failed") {
      const std::string said = status == "skipped" ? "\" skipped: " : "\" not written: ";
      EXPECT_NE(err.find("Error: keybox \"" + id + said + o["reason"].get<std::string>() + "\n"), std::string::npos)
          << o.dump();
    }
    if (status == "written" || status == "present") lastDigest[o["key_file"]] = o["record_sha256"];
    if (status == "present") presentNames.insert(o["key_file"].get<std::string>());
  }
  EXPECT_EQ(occurrences(err, "Warning: keybox \""), warnings) << err;
  for (const char* name : {"written", "replaced", "skipped", "failed", "present"}) EXPECT_EQ(closing[name], counts[name]) << name;
  EXPECT_EQ(closing["data_files_with_errors"], counts["error"]);
  EXPECT_EQ(closing["check"], dryRun);
  std::string summary = "qxpacker: " + std::to_string(counts["written"]) + " key files " +
                        (dryRun ? "would be written" : "written") + ", " +
                        std::to_string(counts["skipped"] + counts["failed"]) + " keyboxes skipped, " +
                        std::to_string(counts["error"]) + " data files with errors";
  if (counts["replaced"] > 0) summary += ", " + std::to_string(counts["replaced"]) + " replaced by later keyboxes";
  if (counts["present"] > 0) summary += ", " + std::to_string(counts["present"]) + " already present";
  EXPECT_TRUE(err.ends_with(summary + "\n")) << err;

  ASSERT_EQ(closing["data_files"].size(), dataFilesRead.size());
  for (size_t i = 0; i < dataFilesRead.size(); ++i) {
    const json& file = closing["data_files"][i];
    const std::string bytes = test::readFile(base + "/" + (dataFilesRead[i] == "-" ? "batch.xml" : dataFilesRead[i]));
    EXPECT_EQ(file["name"], dataFilesRead[i]);
    EXPECT_EQ(file["sha256"], sha256Hex(bytes));
    EXPECT_EQ(file["bytes"], bytes.size());
  }
  if (dryRun) return;
  std::set<std::string> inOut, named;
  if (fs::exists(base + "/" + outDir))
    for (const auto& e : fs::directory_iterator(base + "/" + outDir))
      if (e.is_regular_file()) inOut.insert(outDir + "/" + e.path().filename().string());
  for (const auto& [file, digest] : lastDigest) named.insert(file);
  EXPECT_EQ(inOut, named);
  // written - replaced of the run's key files are there, beside those present.
  EXPECT_EQ(named.size(), static_cast<size_t>(counts["written"] - counts["replaced"]) + presentNames.size());
  for (const auto& [file, digest] : lastDigest) {
    const std::string bytes = test::readFile(base + "/" + file);
    ASSERT_EQ(bytes.size(), kKeyFileSize) << file;
    EXPECT_EQ(sha256Hex(bytes.substr(kHeaderSize)), digest) << file;
    EXPECT_EQ(hex(reinterpret_cast<const unsigned char*>(bytes.data()) + kHeaderShaOffset, 32), digest) << file;
  }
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
  EXPECT_EQ(report[4]["reason"], "No such file or directory");
  EXPECT_NE(report[6]["reason"].get<std::string>().find(" at line "), std::string::npos);
  EXPECT_EQ(report[3]["warnings"], json::array({"ecdsa certificate 0 is not issued by certificate 1"}));
  EXPECT_FALSE(report[0].contains("warnings"));
  checkReportAgrees(run, report, dir.path(), "out", {"batch.xml", "broken.xml"});

  // The closing object's facts: the run, its options, the run key's identity.
  const json& closing = report.back();
  EXPECT_EQ("qxpacker " + closing["version"].get<std::string>() + "\n",
            test::runProcess({test::packerPath(), "--version"}).out);
  for (const char* time : {"started", "ended"})
    EXPECT_TRUE(std::regex_match(closing[time].get<std::string>(), std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z")))
        << closing[time];
  EXPECT_EQ(closing["out_dir"], "out");
  EXPECT_EQ(closing["trust"], nullptr);
  EXPECT_FALSE(closing.contains("interrupted"));
  // The first 8 bytes of the SHA-256 of the run key, which the header holds.
  const std::string keyFile = test::readFile(at("out/qx-0001.kdb"));
  EXPECT_EQ(closing["run_key_id"], sha256Hex(keyFile.substr(56, 16)).substr(0, 16));
  EXPECT_EQ(keyFile.find(closing["run_key_id"].get<std::string>()), std::string::npos);
  // No temporary file of the report or of a key file is left.
  for (const auto& [name, content] : tree(dir.path())) EXPECT_NE(name.find("/."), 0u) << name;
  EXPECT_FALSE(test::fileExists(at(".run.jsonl")));
}

// Runs of the mixed batch and its variants: each report agrees with its run,
// and at every number of jobs it is the same report.
TEST_F(ProductionTest, EveryRunsReportAgreesWithItsRunAtEveryJobCount) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // after -q --report run.jsonl
    std::vector<std::string> read;  // the data files read, in order
    std::function<void(const std::string& dir)> prepare;
    bool dryRun = false;
  } runs[] = {
      {"mixed", {"batch.xml", "missing.xml", "broken.xml"}, {"batch.xml", "broken.xml"}, nullptr},
      {"check", {"--check", "batch.xml", "missing.xml", "broken.xml"}, {"batch.xml", "broken.xml"}, nullptr, true},
      {"a data file given twice", {"batch.xml", "batch.xml"}, {"batch.xml", "batch.xml"}, nullptr},
      {"a failed key file", {"batch.xml"}, {"batch.xml"},
       [](const std::string& d) { fs::create_directories(d + "/out/qx-0004.kdb"); }},
      {"strict", {"--strict", "batch.xml", "broken.xml"}, {"batch.xml", "broken.xml"}, nullptr},
      {"from standard input", {"-"}, {"-"}, nullptr},
      // A resumed batch: the key files of an earlier run are present, and a
      // link where one was refuses its keybox.
      {"resumed", {"--skip-existing", "batch.xml"}, {"batch.xml"},
       [](const std::string& d) {
         ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "batch.xml"}, d).status, 1);
         fs::remove(d + "/out/qx-0004.kdb");
         fs::create_symlink("gone", d + "/out/qx-0004.kdb");
       }},
  };
  for (const auto& r : runs) {
    std::vector<json> first;
    for (const char* jobs : {"1", "4", "16"}) {
      SCOPED_TRACE(std::string(r.name) + " -j " + jobs);
      test::ScopedTempDir d(false);
      for (const char* file : {"batch.xml", "broken.xml"}) fs::copy_file(at(file), d.path() + "/" + file);
      if (r.prepare) r.prepare(d.path());
      std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < batch.xml", test::packerPath(), "-q",
                                       "-j", jobs, "--report", "run.jsonl"};
      argv.insert(argv.end(), r.args.begin(), r.args.end());
      const test::ProcessResult run = test::runProcess(argv, d.path());
      const std::vector<json> report = reportObjects(d.path() + "/run.jsonl");
      checkReportAgrees(run, report, d.path(), "out", r.read, r.dryRun);
      if (r.dryRun) {
        EXPECT_FALSE(fs::exists(d.path() + "/out"));
      }
      if (first.empty()) {
        first = withoutRunFacts(report);
      } else {
        EXPECT_EQ(withoutRunFacts(report), first);
      }
    }
  }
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
  // Standard error is the real run's, the consistency check's warning
  // included, but for the summary line's words.
  std::string expected = real.err;
  ASSERT_NE(expected.find("Warning: keybox \"qx-0004\" ecdsa certificate 0 is not issued by certificate 1\n"),
            std::string::npos)
      << expected;
  const std::string summary =
      "qxpacker: 4 key files written, 1 keyboxes skipped, 2 data files with errors, 1 replaced by later keyboxes\n";
  ASSERT_NE(expected.find(summary), std::string::npos) << expected;
  expected.replace(expected.find(summary), summary.size(),
                   "qxpacker: 4 key files would be written, 1 keyboxes skipped, 2 data files with errors, 1 replaced "
                   "by later keyboxes\n");
  EXPECT_EQ(check.err, expected);
  // Standard output: the real run's, with the CRCs masked (each run has its
  // own run key and time).
  EXPECT_EQ(test::maskCrcs(check.out), test::maskCrcs(real.out));
}

/// What a look at dir can tell of every name below it (the directory
/// itself included), symbolic links not followed: inode, mode, size, mtime,
/// ctime and a regular file's bytes. Reading a file changes none of these.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> seen;
  const auto note = [&](const fs::path& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    std::ostringstream facts;
    facts << st.st_ino << " " << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec
          << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
    if (S_ISREG(st.st_mode)) facts << " " << test::readFile(path.string());
    seen[fs::relative(path, dir).string()] = facts.str();
  };
  note(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) note(e.path());
  return seen;
}

/// Watches directories for anything written, made, removed or renamed in
/// them (a file opened for writing shows when it is closed), for as long as
/// it lives; opens for reading do not count.
class WriteWatch {
 public:
  WriteWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("no inotify");
  }
  ~WriteWatch() { close(fd_); }
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  void watch(const std::string& dir) {
    constexpr uint32_t kChanges = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
    if (inotify_add_watch(fd_, dir.c_str(), kChanges | IN_DONT_FOLLOW | IN_ONLYDIR) < 0)
      throw std::runtime_error("cannot watch " + dir);
  }

  /// The names of the events so far, one "<mask> <name>" a line.
  std::string events() {
    std::string seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        seen += std::to_string(e->mask) + " " + (e->len > 0 ? e->name : "") + "\n";
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

/// A real run's standard error as a check run on the same inputs says it.
std::string asCheckRun(const std::string& realErr) {
  std::string err = std::regex_replace(realErr, std::regex(" key files written,"), " key files would be written,");
  return std::regex_replace(err, std::regex("qxpacker: removed ([0-9]+ temporary files?) left in out by an interrupted run\n"),
                            "qxpacker: $1 left in out by an interrupted run would be removed\n");
}

// A check run predicts the real run on the same inputs (the same lines, but
// for the dry run's words, and the same status) while it makes, opens for
// writing and changes nothing.
TEST(CheckRun, PredictsTheRealRun) {
  const test::TestKey& rsa = test::rsaTestKey();
  const test::TestKey& ec = test::ecTestKey();
  const std::string batch = test::dataFileXml(2, {test::keyboxXml("qx-0001", rsa, ec), test::keyboxXml("qx-0002", rsa, ec)});
  const auto packed = [](const std::string& dir) {
    ASSERT_EQ(test::runProcess({test::packerPath(), "-q", "batch.xml"}, dir).status, 0);
  };
  const struct {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    std::string batch = "";  // the two good keyboxes when empty
    int status = 0;
  } cases[] = {
      {"out is a regular file", [](const std::string& dir) { test::writeFile(dir + "/out", "in the way"); }, "", 1},
      {"a key file's name is a directory",
       [](const std::string& dir) { fs::create_directories(dir + "/out/qx-0001.kdb"); }, "", 1},
      {"out exists", [](const std::string& dir) { fs::create_directories(dir + "/out"); }},
      {"out is a dangling symbolic link", [](const std::string& dir) { fs::create_directory_symlink("gone", dir + "/out"); },
       "", 1},
      {"the key files exist", packed},
      {"a killed run left temporary files",
       [&](const std::string& dir) {
         packed(dir);
         test::writeFile(dir + "/out/.qx-0001.kdb.Ab12Cd", "left behind");
         test::writeFile(dir + "/out/.qx-0009.kdb.zZ09aB", "left behind");
       }},
      {"a key does not match its certificate", [](const std::string&) {},
       test::dataFileXml(2, {test::keyboxXml("qx-0001", {rsa.keyPem, ec.certPems}, ec), test::keyboxXml("qx-0002", rsa, ec)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir checkDir(false), realDir(false);
    for (const test::ScopedTempDir* d : {&checkDir, &realDir}) {
      test::writeFile(d->path() + "/batch.xml", c.batch.empty() ? batch : c.batch);
      c.prepare(d->path());
    }
    const std::map<std::string, std::string> before = snapshot(checkDir.path());
    WriteWatch watch;
    watch.watch(checkDir.path());
    if (fs::is_directory(fs::symlink_status(checkDir.path() + "/out"))) watch.watch(checkDir.path() + "/out");
    const test::ProcessResult check = test::runProcess({test::packerPath(), "--check", "batch.xml"}, checkDir.path());
    const test::ProcessResult real = test::runProcess({test::packerPath(), "batch.xml"}, realDir.path());
    EXPECT_EQ(snapshot(checkDir.path()), before);
    EXPECT_EQ(watch.events(), "");
    EXPECT_EQ(real.status, c.status) << real.err;
    EXPECT_EQ(check.status, real.status);
    EXPECT_EQ(check.err, asCheckRun(real.err));
    EXPECT_EQ(test::maskCrcs(check.out), test::maskCrcs(real.out));
  }
}

TEST_F(ProductionTest, CheckReportPredictsTheRealRunsReport) {
  const test::ProcessResult check = pack({"-q", "--check", "--report=check.jsonl"});
  const test::ProcessResult real = pack({"-q", "--report=real.jsonl"});
  // Line for line the real run's, the digests of the records included.
  EXPECT_EQ(withoutRunFacts(reportObjects(at("check.jsonl")), true),
            withoutRunFacts(reportObjects(at("real.jsonl")), true));
  EXPECT_EQ(reportObjects(at("check.jsonl")).back()["check"], true);
  EXPECT_EQ(reportObjects(at("real.jsonl")).back()["check"], false);
  EXPECT_EQ(check.status, real.status);
}

TEST_F(ProductionTest, SyncPacksTheSame) {
  const test::ProcessResult plain = pack({"-q", "--report", "plain.jsonl"});
  const std::map<std::string, std::string> files = tree(at("out"));
  fs::remove_all(at("out"));
  const test::ProcessResult synced = pack({"-q", "--sync", "--report", "synced.jsonl"});
  EXPECT_EQ(synced.status, plain.status);
  EXPECT_EQ(synced.err, plain.err);
  std::vector<json> syncedReport = withoutRunFacts(reportObjects(at("synced.jsonl")));
  syncedReport.back()["sync"] = false;
  EXPECT_EQ(syncedReport, withoutRunFacts(reportObjects(at("plain.jsonl"))));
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

  // The name is shown escaped.
  const test::ProcessResult escaped =
      test::runProcess({test::packerPath(), "-q", "--report", "no\x1b[2Jwhere/run.jsonl", "batch.xml"}, dir.path());
  EXPECT_NE(escaped.err.find("qxpacker: cannot write report no\\x1b[2Jwhere/run.jsonl: No such file or directory\n"),
            std::string::npos)
      << escaped.err;
}

// The report's name is never followed: a link there, whoever planted it and
// wherever it leads, is refused, the packing goes on, and the link and its
// target stay as they were. Another user's links in a sticky and in a
// group-writable directory need root to plant.
TEST_F(ProductionTest, AReportNameThatIsALinkIsRefusedAndLeftAsItWas) {
  const test::ProcessResult plain = pack({"-q"});
  std::string missing;
  const std::optional<test::UnprivilegedUser> other = geteuid() == 0 ? test::unprivilegedUser(&missing) : std::nullopt;
  if (geteuid() != 0) missing = "planting another user's link needs root";
  const struct {
    const char* name;
    mode_t dirMode;     // of the shared directory the link is in
    bool othersLink;    // planted by the other user
    bool dangling;      // leads nowhere
  } cases[] = {{"the runner's own link", 0700, false, false},
               {"a dangling link", 0700, false, true},
               {"another user's link in a sticky directory", 01777, true, false},
               {"another user's dangling link in a sticky directory", 01777, true, true},
               {"another user's link in a group directory", 02770, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.othersLink && !other) {
      std::cout << "[  SKIPPED ] " << c.name << ": " << missing << "\n";
      continue;
    }
    const std::string shared = at(std::string("shared-") + std::to_string(&c - cases));
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    const uid_t otherUid = c.othersLink ? other->uid : 0;
    const gid_t otherGid = c.othersLink ? other->gid : 0;
    if (c.othersLink) {
      ASSERT_EQ(chown(shared.c_str(), 0, otherGid), 0);
    }
    ASSERT_EQ(chmod(shared.c_str(), c.dirMode), 0);
    const std::string target = at("private.txt");
    test::writeFile(target, "the runner's own file\n");
    const std::string link = shared + "/run.jsonl";
    ASSERT_EQ(symlink(c.dangling ? at("made-by-the-run").c_str() : target.c_str(), link.c_str()), 0);
    if (c.othersLink) {
      ASSERT_EQ(lchown(link.c_str(), otherUid, otherGid), 0);
    }
    fs::remove_all(at("out"));
    const test::ProcessResult run = pack({"-q", "--report", link});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("qxpacker: cannot write report " + link + ": is a symbolic link\n"), std::string::npos)
        << run.err;
    // The packing went on as it would have.
    EXPECT_TRUE(run.err.ends_with(plain.err.substr(plain.err.rfind("qxpacker: ")))) << run.err;
    EXPECT_TRUE(test::fileExists(at("out/qx-0001.kdb")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(test::readFile(target), "the runner's own file\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("made-by-the-run"))));
    size_t names = 0;
    for (const auto& e : fs::directory_iterator(shared)) names += e.path().filename() == "run.jsonl" ? 0 : 1;
    EXPECT_EQ(names, 0u) << "something left beside the link";
  }
}

// An existing name that is no regular file: a device and the runner's own
// FIFO with a reader are written through; a FIFO without one, another
// user's FIFO (reader or not) and a socket are refused at once. Each run
// ends in its own time, never waiting on the FIFO.
TEST_F(ProductionTest, AReportOnADeviceOrAFifo) {
  const test::ProcessResult plain = pack({"-q", "--report", "plain.jsonl"});
  const test::ProcessResult toNull = pack({"-q", "--report", "/dev/null"});
  EXPECT_EQ(toNull.status, plain.status);
  EXPECT_EQ(toNull.err, plain.err);
  EXPECT_TRUE(fs::is_character_file(fs::symlink_status("/dev/null")));

  ASSERT_EQ(mkfifo(at("mine.fifo").c_str(), 0600), 0);
  const int reader = open(at("mine.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const test::ProcessResult toFifo = pack({"-q", "--report", "mine.fifo"});
  std::string through;
  char buf[65536];
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) through.append(buf, static_cast<size_t>(n));
  close(reader);
  EXPECT_EQ(toFifo.status, plain.status);
  EXPECT_EQ(toFifo.err, plain.err);
  std::vector<json> fromFifo;
  for (const std::string& line : lines(through)) fromFifo.push_back(json::parse(line));
  EXPECT_EQ(withoutRunFacts(fromFifo), withoutRunFacts(reportObjects(at("plain.jsonl"))));

  const test::ProcessResult noReader = pack({"-q", "--report", "mine.fifo"});
  EXPECT_EQ(noReader.status, 1);
  EXPECT_NE(noReader.err.find("qxpacker: cannot write report mine.fifo: no reader\n"), std::string::npos)
      << noReader.err;
  test::bindUnixSocket(at("sock"));
  const test::ProcessResult toSocket = pack({"-q", "--report", "sock"});
  EXPECT_NE(toSocket.err.find("qxpacker: cannot write report sock: is not a regular file\n"), std::string::npos)
      << toSocket.err;

  std::string missing;
  const std::optional<test::UnprivilegedUser> other = geteuid() == 0 ? test::unprivilegedUser(&missing) : std::nullopt;
  if (!other) GTEST_SKIP() << (geteuid() != 0 ? "making another user's FIFO needs root" : missing);
  ASSERT_EQ(mkfifo(at("theirs.fifo").c_str(), 0666), 0);
  ASSERT_EQ(chown(at("theirs.fifo").c_str(), other->uid, other->gid), 0);
  const int theirReader = open(at("theirs.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(theirReader, 0);
  const test::ProcessResult toTheirs = pack({"-q", "--report", "theirs.fifo"});
  EXPECT_EQ(toTheirs.status, 1);
  EXPECT_NE(toTheirs.err.find("qxpacker: cannot write report theirs.fifo: is a FIFO of another user\n"),
            std::string::npos)
      << toTheirs.err;
  EXPECT_LE(read(theirReader, buf, sizeof buf), 0) << "the report went to the other user";
  close(theirReader);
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
  std::vector<json> fromStdout;
  for (const std::string& line : lines(toStdout.out)) fromStdout.push_back(json::parse(line));
  EXPECT_EQ(withoutRunFacts(fromStdout), withoutRunFacts(reportObjects(other.path() + "/run.jsonl")));
  const std::string notWritten = "out/qx-0001.kdb cannot be wrote. (" + std::to_string(EISDIR) + ") \n";
  EXPECT_NE(toFile.out.find(notWritten), std::string::npos) << toFile.out;
  EXPECT_NE(toStdout.err.find(notWritten), std::string::npos) << toStdout.err;
  EXPECT_EQ(toStdout.err.find("Data File Type"), std::string::npos) << toStdout.err;
  EXPECT_FALSE(test::fileExists(at("-")));
  // The same with the option's other spelling; a file called "-" is ./-.
  const auto objectsOf = [](const std::string& text) {
    std::vector<json> objects;
    for (const std::string& line : lines(text)) objects.push_back(json::parse(line));
    return withoutRunFacts(objects);
  };
  EXPECT_EQ(objectsOf(pack({"-q", "--report=-"}).out), objectsOf(toStdout.out));
  const test::ProcessResult named = pack({"-q", "--report", "./-"});
  EXPECT_EQ(named.out, toFile.out);
  EXPECT_EQ(objectsOf(test::readFile(at("-"))), objectsOf(toStdout.out));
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
      {{"-\x1b[2J", "batch.xml"}, "Error: unknown option -\\x1b[2J.\n"},  // shown, never acted on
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
