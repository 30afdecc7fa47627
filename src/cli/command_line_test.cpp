#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args_testutil.h"

namespace qx {
namespace {

using test::Args;

/// What the command line's steps say, in order: each data file's path and
/// the first refusal.
struct ReadCase {
  std::vector<std::string> args;
  std::vector<std::string> dataFiles;  // pre-scanned and packed, in this order
  std::string refusal;                 // of the first refused step; empty: none
  bool refusalOnStdout = false;
};

TEST(CommandLineTest, StepsSayWhatIsADataFileAndWhatStopsTheRun) {
  const ReadCase cases[] = {
      {{}, {}, ""},
      {{"a.xml", "b.xml"}, {"a.xml", "b.xml"}, ""},
      {{"-o", "--help", "a.xml"}, {"a.xml"}, ""},  // a value is never an option
      {{"-oout.kdb", "a.xml"}, {"a.xml"}, ""},
      {{"-qj4", "a.xml"}, {"a.xml"}, ""},
      {{"-qo", "a.xml"}, {}, ""},  // a.xml is the output's name
      {{"--report=r.jsonl", "--out-dir", "d", "a.xml"}, {"a.xml"}, ""},
      {{"--strict", "a.xml", "--check", "b.xml"}, {"a.xml", "b.xml"}, ""},
      {{"a.xml", "--", "-x", "--", "-"}, {"a.xml", "-x", "--", "-"}, ""},
      {{"-", "a.xml"}, {"-", "a.xml"}, ""},
      {{"-", "-"}, {"-"}, "Error: standard input (-) can be read only once.\n"},
      {{"a.xml", "-o"}, {"a.xml"}, "Error: option -o needs a value.\n"},
      {{"--report", ""}, {}, "Error: option --report needs a value.\n"},
      {{"--out-dir="}, {}, "Error: option --out-dir needs a value.\n"},
      {{"--trust", "roots.pem", "a.xml", "--trust=r.pem"}, {"a.xml"}, ""},
      {{"--trust="}, {}, "Error: option --trust needs a value.\n"},
      {{"-j", "0"}, {}, "Error: option -j needs a whole number from 1 to 256.\n"},
      {{"--jobs=257"}, {}, "Error: option --jobs needs a whole number from 1 to 256.\n"},
      {{"-x"}, {}, "Error: unknown option -x.\n"},
      {{"--check=yes"}, {}, "Error: unknown option --check=yes.\n"},
      {{"-qx"}, {}, "Error: unknown option -qx.\n"},
      {{"-t", "text"}, {}, "Unsupport filetype text now.", true},
      {{"--type=KEYBOX"}, {}, "Cannot recognize filetype KEYBOX", true},
      {{"-t", "keybox", "a.xml"}, {"a.xml"}, ""},
  };
  for (const ReadCase& c : cases) {
    Args args(c.args);
    const CommandLine commandLine = readCommandLine(args.argc(), args.argv());
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_TRUE(commandLine.readFrom(args.argc(), args.argv())) << shown;
    std::vector<std::string> dataFiles;
    const ArgStep* refused = nullptr;
    for (const ArgStep& step : commandLine.steps) {
      if (step.isDataFile()) dataFiles.push_back(step.value);
      if (step.refused() && refused == nullptr) refused = &step;
    }
    EXPECT_EQ(dataFiles, c.dataFiles) << shown;
    EXPECT_EQ(refused != nullptr ? refused->refusal : "", c.refusal) << shown;
    if (refused != nullptr) {
      EXPECT_EQ(refused->refusalOnStdout, c.refusalOnStdout) << shown;
    }
  }
}

TEST(CommandLineTest, OverlongOutDirIsRefusedButNotByTheEarlyFlags) {
  // Pinned on purpose: the version line still wins over an output directory
  // name past the limit, as it always has.
  Args args({"--out-dir", std::string(5000, 'd'), "-V"});
  const CommandLine commandLine = readCommandLine(args.argc(), args.argv());
  ASSERT_FALSE(commandLine.steps.empty());
  EXPECT_TRUE(commandLine.steps[0].refused());
  EXPECT_TRUE(readEarlyFlags(commandLine).version);
}

}  // namespace
}  // namespace qx
