#include "cli/driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/data_files.h"
#include "keyfile/header.h"
#include "cli/driver_test_support.h"
#include "args_testutil.h"
#include "testutil.h"

namespace qx {
namespace {

using test::Args;

// The command-line walk. The data files named here do not exist, so each one
// the walk treats as a data file shows as one "cannot read" line, in order.
struct WalkCase {
  // Becomes the test's name suffix through the generator at the end of the table, so it must be
  // unique within the table and hold only characters googletest accepts in a name.
  const char* name;
  std::vector<std::string> args;
  // 0 when the walk goes on, 1 for the usage text, kShowVersion for the version and -1 for a stop.
  // The test body uses it to decide whether packing is tried as well.
  int32_t result;
  // A rejected type word is expected here, with no newline after it; the other rejections in the
  // table are expected on standard error.
  std::string out;  // standard output of parseCmdArgs
  std::string err;  // standard error of parseCmdArgs
  // Data files met before the walk ended, readable or not. For "a.xml --help b.xml" it is 1,
  // because b.xml comes after the stop; for "- a.xml - b.xml" it is 2, because the second "-" is
  // refused and not counted.
  int32_t dataFiles;
};

// Googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// WalkCase. Failures then show the row's name instead of a dump of the struct.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

/// Standard input from /dev/null while it lives.
class StdinFromDevNull {
 public:
  // The duplicate keeps the original input open while descriptor 0 points elsewhere; without it
  // the destructor would have nothing to put back.
  StdinFromDevNull() : saved_(dup(STDIN_FILENO)) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(null, 0);
    // dup2 makes descriptor 0 a second reference to the opened device, so the first descriptor can
    // be closed at once and 0 stays usable.
    EXPECT_GE(dup2(null, STDIN_FILENO), 0);
    close(null);
  }
  ~StdinFromDevNull() {
    // Descriptor 0 is restored before the saved copy is closed. In the other order the original
    // input could be lost for the rest of the test process.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time, perhaps after its
  // number had been reused.
  StdinFromDevNull(const StdinFromDevNull&) = delete;
  StdinFromDevNull& operator=(const StdinFromDevNull&) = delete;

 private:
  // Owned duplicate of the original standard input, closed by the destructor.
  int saved_;
};

// Uses WithParamInterface and not TestWithParam, because DriverTest already derives from
// testing::Test and a second Test base would make the fixture ambiguous.
class ArgWalkTest : public DriverTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(ArgWalkTest, PrescanPrintsCountsAndStopsAsTheCommandLineSays) {
  const WalkCase& c = GetParam();
  // Declared before the first capture and alive to the end of the body, so it covers the packing
  // call as well as the pre-scan.
  const StdinFromDevNull stdinEmpty;  // what "-" reads: never the terminal
  Args args(c.args);
  PackerRun run;
  const Captured first = capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); });
  EXPECT_EQ(first.result, c.result);
  EXPECT_EQ(first.out, c.out);
  EXPECT_EQ(first.err, c.err);
  // Checked for stopped walks too: the count must reflect the files met up to the stop, not the
  // whole argument list.
  EXPECT_EQ(run.settings.datafilenum, c.dataFiles);
  // A walk that stopped leaves nothing to pack, so the second half applies to rows with result 0.
  if (c.result != 0) return;

  // qxsWriteData on a run of its own reads the command line itself and
  // reports the unreadable data files, in order, as the pre-scan did.
  PackerRun fresh;
  // The fresh run has no record of the first walk's failures, so each unreadable file is reported
  // again. Reusing the first run would give silence instead, as
  // UnreadableFileIsReportedAndCountedOnce shows.
  const Captured second = capture([&] { return qxsWriteData(fresh, args.argc(), args.argv(), qxsGetHeaderSize()); });
  // Unreadable files do not change this return value; they are counted in the run's tally.
  EXPECT_EQ(second.result, 0);
  // The summary lines belong to parseCmdArgs, so packing must leave standard output empty even for
  // rows that are not quiet.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, c.err);
}

// Each row pins one parsing rule. In "-qo --help a.xml" the cluster sets quiet, then o has no
// letters left and takes --help as the output name, so one data file is counted and no usage text
// appears. In "-qj4" the 4 is the rest of the cluster and becomes the job count. Limits are tried
// just outside the range: 0 and 257 jobs, and a directory name of 449 bytes against the allowed
// 448. Rows that stop after a data file expect its error line first, since files are pre-scanned
// as they are met.
INSTANTIATE_TEST_SUITE_P(
    Driver, ArgWalkTest,
    ::testing::Values(
        WalkCase{"NoArguments", {}, 1, "", "", 0},
        WalkCase{"TwoFiles", {"a.xml", "b.xml"}, 0, summaryLines("./result.kdb", 2),
                 missing("a.xml") + missing("b.xml"), 2},
        WalkCase{"OutputValueIsNeverAnOption", {"-o", "--help", "a.xml"}, 0, summaryLines("--help", 1),
                 missing("a.xml"), 1},
        WalkCase{"LastOutputWins", {"--output", "x", "-o", "y"}, 0, summaryLines("y", 0), "", 0},
        WalkCase{"TypeKeybox", {"-t", "keybox", "a.xml"}, 0, summaryLines("./result.kdb", 1), missing("a.xml"), 1},
        WalkCase{"HelpStopsTheWalk", {"a.xml", "--help", "b.xml"}, 1, "", missing("a.xml"), 1},
        WalkCase{"ShortHelp", {"-h"}, 1, "", "", 0},
        WalkCase{"TypeText", {"a.xml", "-t", "text"}, -1, "Unsupport filetype text now.", missing("a.xml"), 1},
        WalkCase{"TypeBinary", {"--type", "binary"}, -1, "Unsupport filetype binary now.", "", 0},
        WalkCase{"TypeWordIsCaseSensitive", {"-t", "KEYBOX", "a.xml"}, -1, "Cannot recognize filetype KEYBOX", "", 0},
        WalkCase{"OutputWithoutValue", {"a.xml", "-o"}, -1, "",
                 missing("a.xml") + "Error: option -o needs a value.\n", 1},
        WalkCase{"TypeWithoutValue", {"--type"}, -1, "", "Error: option --type needs a value.\n", 0},
        WalkCase{"UnknownOption", {"-x", "a.xml"}, -1, "", "Error: unknown option -x.\n", 0},
        // "-" is standard input, a data file that can be read only once.
        WalkCase{"StandardInputOnlyOnce", {"-", "a.xml", "-", "b.xml"}, -1, "",
                 missing("a.xml") + "Error: standard input (-) can be read only once.\n", 2},
        WalkCase{"StandardInputAfterDoubleDash", {"-", "--", "-"}, -1, "",
                 "Error: standard input (-) can be read only once.\n", 1},
        // Every option that takes a value takes --opt=value; short ones combine,
        // the first that takes a value taking the rest or the next argument.
        WalkCase{"LongOptionsTakeEquals", {"--output=x", "--type=keybox", "--out-dir=d", "--jobs=2", "a.xml"}, 0,
                 summaryLines("x", 1), missing("a.xml"), 1},
        WalkCase{"ShortOptionsCombine", {"-qj4", "-tkeybox", "-ofile", "-qtkeybox", "a.xml"}, 0, "",
                 missing("a.xml"), 1},
        WalkCase{"ClusterValueFromNextArgument", {"-qo", "--help", "a.xml"}, 0, "", missing("a.xml"), 1},
        WalkCase{"OutputInline", {"-ofile", "-V=x"}, -1, "", "Error: unknown option -V=x.\n", 0},
        WalkCase{"OutputEqualsEmpty", {"--output="}, 0, summaryLines("", 0), "", 0},
        WalkCase{"TypeEqualsText", {"--type=text", "a.xml"}, -1, "Unsupport filetype text now.", "", 0},
        WalkCase{"ClusterTypeWord", {"-qtKEYBOX"}, -1, "Cannot recognize filetype KEYBOX", "", 0},
        WalkCase{"ClusterTypeWithoutValue", {"a.xml", "-qt"}, -1, "",
                 missing("a.xml") + "Error: option -t needs a value.\n", 1},
        WalkCase{"ClusterJobsNotANumber", {"-qjx"}, -1, "", "Error: option -j needs a whole number from 1 to 256.\n",
                 0},
        WalkCase{"UnknownLetterInCluster", {"-qx", "a.xml"}, -1, "", "Error: unknown option -qx.\n", 0},
        WalkCase{"LongOptionPrefixIsUnknown", {"--out", "d"}, -1, "", "Error: unknown option --out.\n", 0},
        WalkCase{"NoClobberTakesNoValue", {"--no-clobber=yes"}, -1, "", "Error: unknown option --no-clobber=yes.\n", 0},
        WalkCase{"OutDirValueIsNeverAnOption", {"--out-dir", "--help", "a.xml"}, 0, summaryLines("./result.kdb", 1),
                 missing("a.xml"), 1},
        WalkCase{"OutDirWithoutValue", {"a.xml", "--out-dir"}, -1, "",
                 missing("a.xml") + "Error: option --out-dir needs a value.\n", 1},
        WalkCase{"OutDirEqualsEmpty", {"--out-dir=", "a.xml"}, -1, "", "Error: option --out-dir needs a value.\n", 0},
        WalkCase{"OutDirTooLong", {"--out-dir", std::string(449, 'd')}, -1, "",
                 "Error: option --out-dir needs a directory name of at most 448 bytes.\n", 0},
        // --quiet and --version take no value; a quiet walk leaves the summary out.
        WalkCase{"QuietTakesNoValue", {"-q", "a.xml"}, 0, "", missing("a.xml"), 1},
        WalkCase{"QuietBetweenFiles", {"a.xml", "--quiet", "b.xml"}, 0, "", missing("a.xml") + missing("b.xml"), 2},
        WalkCase{"QuietAsOutputValue", {"-o", "-q", "a.xml"}, 0, summaryLines("-q", 1), missing("a.xml"), 1},
        WalkCase{"QuietAfterDoubleDashIsADataFile", {"--", "-q"}, 0, summaryLines("./result.kdb", 1), missing("-q"),
                 1},
        WalkCase{"VersionStopsTheWalk", {"a.xml", "-V", "b.xml"}, kShowVersion, "", missing("a.xml"), 1},
        WalkCase{"VersionAsOutputValue", {"--output", "--version"}, 0, summaryLines("--version", 0), "", 0},
        // -j takes the next argument, -jN and --jobs=N carry their own.
        WalkCase{"JobsTakeTheirValue", {"-j", "4", "a.xml", "--jobs", "2", "-j3", "--jobs=8", "b.xml"}, 0,
                 summaryLines("./result.kdb", 2), missing("a.xml") + missing("b.xml"), 2},
        WalkCase{"JobsWithoutValue", {"a.xml", "-j"}, -1, "", missing("a.xml") + "Error: option -j needs a value.\n", 1},
        WalkCase{"JobsZero", {"-j", "0", "a.xml"}, -1, "",
                 "Error: option -j needs a whole number from 1 to 256.\n", 0},
        WalkCase{"JobsTooMany", {"--jobs", "257"}, -1, "",
                 "Error: option --jobs needs a whole number from 1 to 256.\n", 0},
        WalkCase{"JobsInlineNotANumber", {"-jx", "a.xml"}, -1, "",
                 "Error: option -j needs a whole number from 1 to 256.\n", 0},
        WalkCase{"JobsEqualsEmpty", {"--jobs=", "a.xml"}, -1, "",
                 "Error: option --jobs needs a whole number from 1 to 256.\n", 0},
        WalkCase{"JobsValueIsNeverAnOption", {"-j", "--help"}, -1, "",
                 "Error: option -j needs a whole number from 1 to 256.\n", 0},
        // --report takes the next argument, --report=FILE carries its own;
        // --check and --sync take none.
        WalkCase{"ProductionOptions", {"--report", "r.jsonl", "a.xml", "--check", "--report=s.jsonl", "--sync", "b.xml"},
                 0, summaryLines("./result.kdb", 2), missing("a.xml") + missing("b.xml"), 2},
        WalkCase{"ReportValueIsNeverAnOption", {"--report", "--help", "a.xml"}, 0, summaryLines("./result.kdb", 1),
                 missing("a.xml"), 1},
        WalkCase{"ReportWithoutValue", {"a.xml", "--report"}, -1, "",
                 missing("a.xml") + "Error: option --report needs a value.\n", 1},
        WalkCase{"ReportEmpty", {"--report", "", "a.xml"}, -1, "", "Error: option --report needs a value.\n", 0},
        WalkCase{"ReportEqualsEmpty", {"--report=", "a.xml"}, -1, "", "Error: option --report needs a value.\n", 0},
        WalkCase{"CheckTakesNoValue", {"--check=yes"}, -1, "", "Error: unknown option --check=yes.\n", 0},
        // --strict takes no value: the file after it is a data file in both walks.
        WalkCase{"StrictTakesNoValue", {"--strict", "a.xml", "--check", "--strict", "b.xml"}, 0,
                 summaryLines("./result.kdb", 2), missing("a.xml") + missing("b.xml"), 2},
        WalkCase{"StrictTakesNoValueEither", {"--strict=yes"}, -1, "", "Error: unknown option --strict=yes.\n", 0},
        WalkCase{"StrictAfterDoubleDashIsADataFile", {"--", "--strict"}, 0, summaryLines("./result.kdb", 1),
                 missing("--strict"), 1},
        WalkCase{"DoubleDashEndsOptions", {"a.xml", "--", "-x", "--help", "-o", "--"}, 0,
                 summaryLines("./result.kdb", 5),
                 missing("a.xml") + missing("-x") + missing("--help") + missing("-o") + missing("--"), 5}),
    [](const ::testing::TestParamInfo<WalkCase>& param) { return std::string(param.param.name); });

// The count's own form is support's JobCountTest.
// Standard input is one stream whatever it is called: a second name of it
// is refused before either is read. The pipe's write end is closed, so a
// read that should not happen ends at once instead of waiting.
TEST_F(DriverTest, OneStreamNamedTwiceIsRefusedBeforeItIsRead) {
  const std::string kStdinTwice = "Error: standard input (-) can be read only once.\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Row& row : {
           Row{{"-", "/dev/stdin"}, kStdinTwice},
           Row{{"/proc/self/fd/0", "-"}, kStdinTwice},
           Row{{"/dev/stdin", "a.xml", "/proc/self/fd/0"}, kStdinTwice},
           Row{{"a.xml", "-x", "-", "/dev/stdin"}, missing("a.xml") + "Error: unknown option -x.\n"},  // ends first
       }) {
    SCOPED_TRACE(row.args[0] + " ... " + row.args.back());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "<", 1), 1);
    close(fds[1]);
    const int saved = dup(STDIN_FILENO);
    ASSERT_GE(dup2(fds[0], STDIN_FILENO), 0);
    Args args(row.args);
    PackerRun run;
    const Captured c = capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); });
    int unread = -1;
    ioctl(STDIN_FILENO, FIONREAD, &unread);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(fds[0]);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, row.err);
    EXPECT_EQ(unread, 1) << "standard input was read";
  }
}

// Two names of one FIFO are one stream, two FIFOs two; looked at only, as
// the walk does before it opens one (which would wait for a writer).
TEST_F(DriverTest, TwoNamesOfOneFifoAreOneStream) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(symlink("fifo", "link"), 0);
  ASSERT_EQ(mkfifo("other", 0600), 0);
  const auto step = [](const char* path) { return ArgStep{ArgKind::kDataFile, path, path, 1, {}}; };
  const ArgStep fifo = step("fifo"), link = step("./link"), other = step("other");
  const std::vector<std::pair<StreamIdentity, const ArgStep*>> seen{{streamIdentityOf(fifo), &fifo}};
  EXPECT_EQ(repeatedStreamRefusal(streamIdentityOf(link), link, seen),
            "Error: stream fifo (also ./link) can be read only once.\n");
  EXPECT_EQ(repeatedStreamRefusal(streamIdentityOf(other), other, seen), "");
}

// The count's own form is support's JobCountTest.
TEST_F(DriverTest, LastJobCountGivenWins) {
  // The short and the long spelling must write the same setting: 3 is stored first and 5 replaces
  // it.
  Args args({"-j", "3", "--jobs=5", "-q"});
  PackerRun run;
  EXPECT_EQ(capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); }).result, 0);
  EXPECT_EQ(run.settings.jobs, 5);  // the last one given
}

TEST_F(DriverTest, ProductionOptionsSetTheRun) {
  Args args({"--report", "first.jsonl", "--sync", "-q", "--report=last.jsonl", "--check", "--strict", "--out-dir",
             "first", "--out-dir=last", "--no-clobber"});
  PackerRun run;
  EXPECT_EQ(capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); }).result, 0);
  EXPECT_EQ(run.settings.report, "last.jsonl");  // the last one given
  EXPECT_TRUE(run.settings.check);
  EXPECT_TRUE(run.settings.strict);
  EXPECT_TRUE(run.settings.sync);
  EXPECT_EQ(run.settings.outDir, "last");
  EXPECT_TRUE(run.settings.noClobber);
  PackerRun plain;
  Args none({"-q"});
  EXPECT_EQ(capture([&] { return parseCmdArgs(plain, none.argc(), none.argv()); }).result, 0);
  EXPECT_EQ(plain.settings.report, "");
  EXPECT_FALSE(plain.settings.check);
  EXPECT_FALSE(plain.settings.strict);
  EXPECT_FALSE(plain.settings.sync);
  EXPECT_EQ(plain.settings.outDir, "out");
  EXPECT_FALSE(plain.settings.noClobber);
  EXPECT_FALSE(plain.settings.skipExisting);

  PackerRun resumed;
  Args resume({"-q", "--skip-existing"});
  EXPECT_EQ(capture([&] { return parseCmdArgs(resumed, resume.argc(), resume.argv()); }).result, 0);
  EXPECT_TRUE(resumed.settings.skipExisting);
  // One leaves an existing key file, the other refuses its keybox: not both.
  PackerRun both;
  Args bothArgs({"-q", "--no-clobber", "--skip-existing", "a.xml"});
  const auto refused = capture([&] { return parseCmdArgs(both, bothArgs.argc(), bothArgs.argv()); });
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.err, "Error: options --skip-existing and --no-clobber cannot be used together.\n");
}

TEST_F(DriverTest, LongOutputIsKeptWhole) {
  // Long enough to expose a fixed-size buffer on the way to the setting or the summary. Unlike the
  // --out-dir value, which is limited to 448 bytes, the output name is accepted at this length.
  const std::string longName(5000, 'r');
  Args args({"--output", longName});
  PackerRun run;
  const Captured c = capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); });
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(run.settings.output, longName);
  // The summary must hold the full name as well, so its formatting may not cut the line either.
  EXPECT_EQ(c.out, summaryLines(longName, 0));
}

TEST_F(DriverTest, UnreadableFileIsReportedAndCountedOnce) {
  Args args({"missing.xml"});
  // The same run goes through both calls on purpose: it carries the pre-scan's failure into
  // packing.
  PackerRun run;
  Captured c = capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); });
  EXPECT_EQ(c.err, missing("missing.xml"));
  c = capture([&] { return qxsWriteData(run, args.argc(), args.argv(), qxsGetHeaderSize()); });
  // The file was already reported by the pre-scan, so packing stays silent about it.
  EXPECT_EQ(c.err, "");
  // Both steps meet the failure, yet the tally must be 1 and not 2, since the run summary prints
  // this number.
  EXPECT_EQ(run.tally.dataFilesWithErrors, 1u);
}

TEST_F(DriverTest, FileThatVanishesBetweenPrescanAndPackingIsReported) {
  // A well-formed file with zero keyboxes is enough: the pre-scan must accept it quietly, and no
  // key file matters here.
  test::writeFile("gone.xml", "<?xml version=\"1.0\"?>\n<KeyboxFile><NumberOfKeyboxes>0</NumberOfKeyboxes></KeyboxFile>\n");
  Args args({"gone.xml"});
  PackerRun run;
  Captured c = capture([&] { return parseCmdArgs(run, args.argc(), args.argv()); });
  EXPECT_EQ(c.err, "");
  // ASSERT stops the test if the file is still there, as the checks below would then mean nothing.
  ASSERT_EQ(unlink("gone.xml"), 0);
  c = capture([&] { return qxsWriteData(run, args.argc(), args.argv(), qxsGetHeaderSize()); });
  // The pre-scan had no error to record for this file, so packing must report it itself. Silence
  // depends on an earlier report, not merely on the file having been pre-scanned.
  EXPECT_EQ(c.err, missing("gone.xml"));
  EXPECT_EQ(run.tally.dataFilesWithErrors, 1u);
}

TEST_F(DriverTest, RandomDataReadsExactlyOrFails) {
  // One byte less than the 16 requested, so a partial read must count as a failure and not as a
  // shorter success.
  test::writeFile("short", std::string(15, 'a'));
  // Holds 19 bytes; a request for 16 must take "0123456789abcdef" and leave XYZ.
  test::writeFile("enough", "0123456789abcdefXYZ");
  uint8_t bytes[16] = {};
  EXPECT_EQ(randomData(16, bytes, "short"), -1);
  EXPECT_EQ(randomData(16, bytes, "nothing"), -1);
  // The contents are compared only after a successful read, hence ASSERT and not EXPECT.
  ASSERT_EQ(randomData(16, bytes, "enough"), 0);
  // The length is passed explicitly because the buffer has no terminating zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 16), "0123456789abcdef");
  // Uses the default device. Its bytes differ from call to call, so the status is all that can be
  // checked.
  EXPECT_EQ(randomData(16, bytes), 0);
}

TEST_F(DriverTest, UsageText) {
  const Captured c = capture([] {
    Reporter reporter;
    printUsage(reporter);
    // capture stores the callable's result, and printUsage returns nothing.
    return 0;
  });
  // The same constant is expected by the help rows of RunTest, so a change to the usage text has
  // to be made there as well.
  EXPECT_EQ(c.out, test::kUsageText);
}

// What the run prints before its first walk depends on these flags, read
// up to where that walk would stop the run.
struct EarlyCase {
  std::vector<std::string> args;
  bool version;
  bool quiet;
  // Defaulted so that rows not concerned with the report can leave it out.
  bool reportToStdout = false;
};

TEST_F(DriverTest, EarlyFlagsStopWhereTheWalkWould) {
  // A flag counts if it is read before the point where the walk would stop. With "-q -t" quiet is
  // set, because the missing value stops the walk after -q; with "-x -q" it is not. A cluster with
  // an unknown letter is refused whole, so "-qx" does not set quiet, whereas "-qttext" sets it
  // before the type is rejected and hides the -V that follows. "./-" names an ordinary file, so it
  // does not send the report to standard output.
  const EarlyCase cases[] = {
      {{}, false, false},
      {{"-q"}, false, true},
      {{"a.xml", "--quiet", "b.xml"}, false, true},
      {{"--version"}, true, false},
      {{"a.xml", "-V"}, true, false},
      {{"-q", "-V"}, true, true},
      {{"-o", "-V"}, false, false},         // the output name
      {{"-o", "-q", "-V"}, true, false},
      {{"-t", "keybox", "-q"}, false, true},
      {{"-t", "text", "-V"}, false, false},  // the walk stops at the rejected type
      {{"-q", "-t"}, false, true},
      {{"--help", "-V"}, false, false},
      {{"-x", "-q"}, false, false},
      {{"--", "-q", "-V"}, false, false},
      {{"-j", "4", "-q", "-V"}, true, true},
      {{"-j4", "--jobs=2", "-V"}, true, false},
      {{"-j", "0", "-V"}, false, false},  // the walk stops at the rejected job count
      {{"--jobs=x", "-q"}, false, false},
      {{"-j"}, false, false},
      {{"--strict", "-q"}, false, true},
      // The report on standard output: the last --report decides, as in the walk.
      {{"--report", "-"}, false, false, true},
      {{"--report=-", "--report", "run.jsonl"}, false, false, false},
      {{"--report", "run.jsonl", "--report=-", "a.xml"}, false, false, true},
      {{"--report", "./-"}, false, false, false},
      {{"--", "--report", "-"}, false, false, false},
      // Combined and --opt=value forms, as the walk reads them.
      {{"-qj4", "-V"}, true, true},
      {{"-qtkeybox", "-V"}, true, true},
      {{"-qttext", "-V"}, false, true},
      {{"-qx", "-V"}, false, false},
      {{"-qo", "-V"}, false, true},  // -V is the output name
      {{"--out-dir=", "-q"}, false, false},
      {{"--out-dir", "d", "--no-clobber", "-q"}, false, true},
      {{"--type=keybox", "--output=-V", "-q"}, false, true},
      {{"-", "-q"}, false, true},
      {{"-", "-", "-q"}, false, false},  // the walk stops at the second standard input
  };
  for (const EarlyCase& c : cases) {
    Args args(c.args);
    const EarlyFlags flags = readEarlyFlags(readCommandLine(args.argc(), args.argv()));
    std::string shown;
    // Rows here have no name, so the joined arguments identify the failing one in the message.
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(flags.version, c.version) << shown;
    EXPECT_EQ(flags.quiet, c.quiet) << shown;
    EXPECT_EQ(flags.reportToStdout, c.reportToStdout) << shown;
  }
}

}  // namespace
}  // namespace qx
