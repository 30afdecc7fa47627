#include "cli/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/driver_test_support.h"
#include "args_testutil.h"
#include "testutil.h"

namespace qx {
namespace {

using test::Args;

class RunPackerTest : public DriverTest {};

// The whole run in this process: what it prints and the status it ends with.
struct RunCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunTest : public DriverTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(RunTest, StatusAndSummary) {
  const RunCase& c = GetParam();
  Args args(c.args);
  const Captured r = capture([&] { return runPacker(args.argc(), args.argv()); });
  EXPECT_EQ(r.result, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RunTest,
    ::testing::Values(
        RunCase{"NothingToRead", {"--"}, 0, "55488" + summaryLines("./result.kdb", 0),
                "qxpacker: 0 key files written, 0 keyboxes skipped, 0 data files with errors\n"},
        RunCase{"UnreadableFile", {"missing.xml"}, 1, "55488" + summaryLines("./result.kdb", 1),
                missing("missing.xml") +
                    "qxpacker: 0 key files written, 0 keyboxes skipped, 1 data files with errors\n"},
        RunCase{"CommandLineError", {"-o"}, 255, "55488", "Error: option -o needs a value.\n"},
        RunCase{"RejectedType", {"-t", "text"}, 255, "55488Unsupport filetype text now.", ""},
        RunCase{"Version", {"--version"}, 0, "qxpacker " QX_VERSION "\n", ""},
        RunCase{"VersionReadsNoDataFile", {"missing.xml", "-V"}, 0, "qxpacker " QX_VERSION "\n", ""},
        RunCase{"HelpBeforeVersion", {"-h", "--version"}, 0, "55488" + std::string(test::kUsageText), ""},
        RunCase{"UnknownOptionBeforeVersion", {"-x", "-V"}, 255, "55488", "Error: unknown option -x.\n"},
        RunCase{"QuietUsage", {"-q", "--help"}, 0, test::kUsageText, ""},
        RunCase{"QuietNothingToRead", {"-q", "--"}, 0, "",
                "qxpacker: 0 key files written, 0 keyboxes skipped, 0 data files with errors\n"},
        RunCase{"QuietKeepsAnUnreadableFile", {"missing.xml", "--quiet"}, 1, "",
                missing("missing.xml") +
                    "qxpacker: 0 key files written, 0 keyboxes skipped, 1 data files with errors\n"},
        RunCase{"QuietKeepsARejectedType", {"-q", "-t", "binary"}, 255, "Unsupport filetype binary now.", ""},
        RunCase{"QuietKeepsAnUnknownType", {"-q", "-t", "KEYBOX"}, 255, "Cannot recognize filetype KEYBOX", ""},
        RunCase{"QuietKeepsACommandLineError", {"-q", "-o"}, 255, "", "Error: option -o needs a value.\n"},
        RunCase{"RejectedJobCountReadsNothing", {"-j", "300", "missing.xml"}, 255, "55488",
                "Error: option -j needs a whole number from 1 to 256.\n"}),
    [](const ::testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

// Every diagnostic line of a written keybox goes through the quiet gate: a
// quiet run of a clean file prints only the summary.
TEST_F(RunPackerTest, QuietPackPrintsOnlyTheSummary) {
  test::writeFile("k.xml", test::dataFileXml(1, {test::keyboxXml("qx-q", test::rsaTestKey(), test::ecTestKey())}));
  Args args({"--quiet", "k.xml"});
  const Captured c = capture([&] { return runPacker(args.argc(), args.argv()); });
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "qxpacker: 1 key files written, 0 keyboxes skipped, 0 data files with errors\n");
  EXPECT_TRUE(test::fileExists("out/qx-q.kdb"));
}

}  // namespace
}  // namespace qx
