// qxinspect on what the packer writes.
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

// ---- with the packer ----

/// Packs the keyboxes with qxpacker in the current directory.
void pack(const std::vector<std::string>& keyboxes) {
  test::writeFile("keyboxes.xml", test::dataFileXml(static_cast<int>(keyboxes.size()), keyboxes));
  test::ProcessResult r = test::runProcess({test::packerPath(), "keyboxes.xml"});
  // A failed ASSERT returns from this helper only, not from the test that called it: the test runs
  // on and then fails on the key files that were not written.
  ASSERT_EQ(r.status, 0) << r.err;
}

// Writes the key in its type's own PEM form (for an EC key, "BEGIN EC PRIVATE KEY") rather than as
// PKCS#8. The null cipher leaves it unencrypted.
std::string traditionalPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  EXPECT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  // The pointer is into the BIO's own buffer, which has no terminating zero and goes when the BIO
  // is freed, so the text is copied out by its length.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(PackerTest, PackerOutputInspectsClean) {
  test::ScopedTempDir dir;
  pack({test::keyboxXml("dev-a", test::rsaTestKey(), test::ecTestKey()),
        test::keyboxXml(std::string(32, 'b'), test::rsaTestKey(), test::ecTestKey())});
  test::ProcessResult r = runInspector({"out/dev-a.kdb", "out/" + std::string(32, 'b') + ".kdb"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The totals go to standard error and the verdicts to standard output, so each stream is checked
  // by itself.
  EXPECT_EQ(r.err, "qxinspect: 2 files, 2 passed, 0 failed\n");
  EXPECT_NE(r.out.find("out/dev-a.kdb: ok\n"), std::string::npos);
  EXPECT_NE(r.out.find("  device id: dev-a\n"), std::string::npos);
}

// The digest qxinspect shows for each key file is the one the packer's run
// report gives it, so the two join on the key file; --report does the join.
TEST(PackerTest, DigestsJoinWithTheRunReport) {
  test::ScopedTempDir dir;
  const std::vector<std::string> ids = {"dev-a", "dev-b", "dev-c"};
  std::vector<std::string> keyboxes;
  for (const std::string& id : ids) keyboxes.push_back(test::keyboxXml(id, test::rsaTestKey(), test::ecTestKey()));
  test::writeFile("keyboxes.xml", test::dataFileXml(3, keyboxes));
  // Run directly rather than through pack(), which has no way to ask for a run report.
  const test::ProcessResult packed =
      test::runProcess({test::packerPath(), "-q", "--report", "run.jsonl", "keyboxes.xml"});
  ASSERT_EQ(packed.status, 0) << packed.err;

  const test::ProcessResult human = runInspector({"out"});
  const test::ProcessResult json = runInspector({"--json", "out"});
  ASSERT_EQ(human.status, 0) << human.out << human.err;
  ASSERT_EQ(json.status, 0);
  std::map<std::string, std::string> shown;  // key file to digest, from the JSON
  for (const nlohmann::json& file : nlohmann::json::parse(json.out)) {
    // The array's last element is the totals, which has no path and would otherwise add an entry
    // of its own.
    if (file.contains("path")) shown[file["path"]] = file["record_sha256"];
  }
  size_t joined = 0;
  const std::string report = test::readFile("run.jsonl");
  // Takes the report one line at a time, each up to its line feed; text after the last line feed
  // would not be read.
  for (size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos; start = end + 1) {
    const nlohmann::json line = nlohmann::json::parse(report.substr(start, end - start));
    if (line.value("status", "") != "written") continue;
    const std::string keyFile = line["key_file"], sha = line["record_sha256"];
    SCOPED_TRACE(keyFile);
    // For a key file that the JSON did not list, the map's [] gives an empty string, so the
    // comparison fails rather than the lookup.
    EXPECT_EQ(shown[keyFile], sha);
    EXPECT_NE(human.out.find(keyFile + ": ok\n  time stamp: "), std::string::npos);
    // The digest and the identifier must stand on adjoining lines, which ties both to one file's
    // details; either alone could come from another file's.
    EXPECT_NE(human.out.find("\n  record sha256: " + sha + "\n  device id: " + std::string(line["device_id"]) + "\n"),
              std::string::npos);
    ++joined;
  }
  // Without this count, a report with no "written" line would pass with nothing compared.
  EXPECT_EQ(joined, ids.size());

  const test::ProcessResult checked = runInspector({"-q", "--report", "run.jsonl", "out"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");
  // A key file replaced by another device's is caught by its digest.
  std::filesystem::copy_file("out/dev-a.kdb", "out/dev-b.kdb", std::filesystem::copy_options::overwrite_existing);
  // dev-b.kdb now holds dev-a's record, sound in itself. The identifier no longer fits the file
  // name, which is the first failure and so the verdict line; the digest differs from the one
  // reported for dev-b and follows as "also failed". The name is still in the directory, so
  // nothing counts as missing.
  const test::ProcessResult swapped = runInspector({"--report", "run.jsonl", "out"});
  EXPECT_EQ(swapped.status, 1);
  EXPECT_NE(swapped.out.find("out/dev-b.kdb: FAILED: record.device_id: "), std::string::npos) << swapped.out;
  EXPECT_NE(swapped.out.find("  also failed: report.record_sha256: record SHA-256 is "), std::string::npos);
  EXPECT_EQ(swapped.err, "qxinspect: 3 files, 2 passed, 1 failed, 0 missing\n");
}

TEST(PackerTest, PackedFaultsAreCaught) {
  test::ScopedTempDir dir;
  PkeyPtr otherEc(EVP_EC_gen("P-256"));
  ASSERT_TRUE(otherEc);
  // Only the private key is replaced: the certificates still certify the original key, so the key
  // and the first certificate disagree.
  test::TestKey wrongKey = test::ecTestKey();
  wrongKey.keyPem = traditionalPem(otherEc.get());
  test::TestKey wrongOrder = test::rsaTestKey();
  // The chain runs device, intermediate, root; swapped, it runs device, root, intermediate.
  // Certificate 0 stays in place and still matches the key, so the first failure is the link from
  // 0 to 1.
  std::swap(wrongOrder.certPems[1], wrongOrder.certPems[2]);
  // pack() requires exit status 0, so this also shows that the packer writes both faulty keyboxes
  // without refusing them.
  pack({test::keyboxXml("wrong-key", test::rsaTestKey(), wrongKey),
        test::keyboxXml("wrong-order", wrongOrder, test::ecTestKey())});

  // Results come in the order of the arguments, so j[0] is the wrong key and j[1] the wrong order.
  test::ProcessResult r = runInspector({"--json", "out/wrong-key.kdb", "out/wrong-order.kdb"});
  EXPECT_EQ(r.status, 1);
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 3u);  // the two files and the totals
  ASSERT_FALSE(j[0]["failures"].empty());
  EXPECT_EQ(j[0]["failures"][0]["check"], "ec.key_match");
  ASSERT_FALSE(j[1]["failures"].empty());
  EXPECT_EQ(j[1]["failures"][0]["check"], "rsa.issuer");
  // The words after the colon are OpenSSL's own text for this verification error, so the check
  // depends on the library's wording.
  EXPECT_EQ(j[1]["failures"][0]["message"],
            "certificate 0 is not issued by certificate 1: subject issuer mismatch");
}

}  // namespace
}  // namespace qx
