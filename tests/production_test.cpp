// Production runs end to end: the run report against standard error and the
// key files in out, the dry run against the real one, --sync, and the
// consistency checks, on one mixed batch.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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
  // Standard error is the real run's, the consistency check's warning
  // included, but for the summary line's words.
  std::string expected = real.err;
  ASSERT_NE(expected.find("Warning: keybox \"qx-0004\" ecdsa certificate 0 is not issued by certificate 1\n"),
            std::string::npos)
      << expected;
  const std::string summary = "qxpacker: 4 key files written, 1 keyboxes skipped, 2 data files with errors\n";
  ASSERT_NE(expected.find(summary), std::string::npos) << expected;
  expected.replace(expected.find(summary), summary.size(),
                   "qxpacker: 4 key files would be written, 1 keyboxes skipped, 2 data files with errors\n");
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
  EXPECT_EQ(reportObjects(at("check.jsonl")), reportObjects(at("real.jsonl")));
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

  // The name is shown escaped.
  const test::ProcessResult escaped =
      test::runProcess({test::packerPath(), "-q", "--report", "no\x1b[2Jwhere/run.jsonl", "batch.xml"}, dir.path());
  EXPECT_NE(escaped.err.find("qxpacker: cannot write report no\\x1b[2Jwhere/run.jsonl: No such file or directory\n"),
            std::string::npos)
      << escaped.err;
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
