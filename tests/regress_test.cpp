// Documents that fuzzing found the packer mishandling, kept as fixtures
// (tests/fixtures/regress) and packed end to end: what the run prints on
// standard error, its exit status, and the key files it leaves, each of which
// must pass qxinspect and hold the DER that the plain library calls give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "carecord/convert.h"
#include "testutil.h"

namespace qx {
namespace {

std::string summary(int written, int skipped, int files) {
  return "qxpacker: " + std::to_string(written) + " key files written, " + std::to_string(skipped) +
         " keyboxes skipped, " + std::to_string(files) + " data files with errors\n";
}

/// The text of the first PrivateKey element inside the Key of algorithm alg,
/// as the reader stores it (the fixtures do not indent PEM lines).
std::string privateKeyText(const std::string& xml, const std::string& alg) {
  const size_t keyAt = xml.find("<Key algorithm=\"" + alg + "\">");
  const std::string open = "<PrivateKey format=\"pem\">\n";
  const size_t from = xml.find(open, keyAt);
  const size_t to = xml.find("</PrivateKey>", from);
  if (keyAt == std::string::npos || from == std::string::npos || to == std::string::npos) return {};
  const size_t start = from + open.size();
  return xml.substr(start, xml.rfind('\n', to) + 1 - start);
}

/// One fixture and what packing it must give.
struct RegressCase {
  const char* name;
  const char* fixture;        // below tests/fixtures/regress
  int status;
  std::string err;            // all of standard error
  std::vector<std::string> keyFiles;  // written into out/
  const char* ecKeyOf = nullptr;      // the record must hold this key's plain DER
};

void PrintTo(const RegressCase& c, std::ostream* os) { *os << c.name; }

class RegressTest : public ::testing::TestWithParam<RegressCase> {};

TEST_P(RegressTest, PacksAsThePlainCallsWould) {
  const RegressCase& c = GetParam();
  const std::string path = test::fixture(std::string("regress/") + c.fixture);
  test::ScopedTempDir dir;
  const test::ProcessResult run = test::runProcess({test::packerPath(), path});
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.err);

  std::vector<std::string> inspect = {QX_INSPECT_PATH, "--quiet"};
  for (const std::string& f : c.keyFiles) {
    ASSERT_TRUE(test::fileExists("out/" + f)) << f;
    inspect.push_back("out/" + f);
  }
  if (!c.keyFiles.empty()) {
    const test::ProcessResult verdict = test::runProcess(inspect);
    EXPECT_EQ(verdict.status, 0) << verdict.out << verdict.err;
  }
  if (c.ecKeyOf != nullptr) {
    const std::string pem = privateKeyText(test::readFile(path), "ecdsa");
    std::vector<uint8_t> der;
    ASSERT_TRUE(pemToDerPlain(PemItem::kEcKey, reinterpret_cast<const uint8_t*>(pem.data()), pem.size(), &der));
    const std::string file = test::readFile(std::string("out/") + c.ecKeyOf);
    EXPECT_NE(file.find(std::string(der.begin(), der.end())), std::string::npos) << "EC key DER not in the record";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Regress, RegressTest,
    ::testing::Values(
        // The fast EC path gave up on the parameters block and left its error
        // queued; the plain reader then took that error for its own and
        // refused a key it reads from a clean queue.
        RegressCase{"EcParametersBlockWithCutEndLine", "ec-params-end-line.xml", 0, summary(1, 0, 0),
                    {"qx-regress-ec-params-end.kdb"}, "qx-regress-ec-params-end.kdb"}),
    [](const ::testing::TestParamInfo<RegressCase>& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qx
