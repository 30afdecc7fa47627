#include "cli/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testutil.h"

namespace qx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct TextCase {
  const char* name;
  std::string file;
  int32_t done;
  int32_t declared;
  double seconds;
  size_t columns;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ProgressTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgressTextTest, FitsTheTerminal) {
  const TextCase& c = GetParam();
  const std::string text = progressText(c.file, c.done, c.declared, c.seconds, c.columns);
  EXPECT_EQ(text, c.text);
  EXPECT_LT(text.size(), std::max<size_t>(c.columns, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Progress, ProgressTextTest,
    ::testing::Values(
        TextCase{"Plain", "a.xml", 250, 1000, 0.5, 80, "a.xml: 250/1000 keyboxes, 500 keyboxes/s"},
        TextCase{"RateRounds", "a.xml", 2, 2, 3.0, 80, "a.xml: 2/2 keyboxes, 1 keyboxes/s"},
        TextCase{"NoTimeYet", "a.xml", 1, 2, 0.0, 80, "a.xml: 1/2 keyboxes, 0 keyboxes/s"},
        TextCase{"FirstKeyboxAtOnce", "a.xml", 1, 1, 1e-30, 80, "a.xml: 1/1 keyboxes, 1000000000000 keyboxes/s"},
        TextCase{"LongNameLosesItsStart", "/data/line-7/keyboxes.xml", 5, 9, 1.0, 40,
                 "...oxes.xml: 5/9 keyboxes, 5 keyboxes/s"},
        TextCase{"NarrowTerminalCutsTheEnd", "a.xml", 5, 9, 1.0, 20, "a.xml: 5/9 keyboxes"},
        TextCase{"NoColumns", "a.xml", 5, 9, 1.0, 0, ""},
        TextCase{"ControlCharactersInTheName", "a\r\033[2Jb\x7f\xc2\x9b\xff.xml", 1, 1, 1.0, 80,
                 "a\\x0d\\x1b[2Jb\\x7f\\xc2\\x9b\\xff.xml: 1/1 keyboxes, 1 keyboxes/s"},
        // A cut at either end lands between characters: "\xc3\xa9" is one.
        TextCase{"CutStartsAtACharacter", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.xml", 5, 9, 1.0, 39,
                 "...\xc3\xa9.xml: 5/9 keyboxes, 5 keyboxes/s"},
        TextCase{"CutEndsAtACharacter", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.xml", 5, 9, 1.0, 4,
                 "\xc3\xa9"}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

/// The progress line drawn into a pipe, on a clock the test moves.
class ProgressLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    line_.startOn(fds_[1], "k.xml", 80, start_);
  }
  void TearDown() override {
    line_.finish();
    if (fds_[1] >= 0) close(fds_[1]);
    close(fds_[0]);
  }
  void tick(int32_t done, int ms) { line_.tickAt(done, 100, start_ + milliseconds(ms)); }
  /// Everything drawn so far; ends the line first.
  std::string drawn() {
    line_.finish();
    close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  ProgressLine line_;
  Clock::time_point start_ = Clock::now();
  int fds_[2] = {-1, -1};
};

const std::string kErase = "\r\033[K";

TEST_F(ProgressLineTest, RedrawsAtTheFirstKeyboxThenAtMostTenTimesASecond) {
  tick(1, 10);
  tick(2, 50);
  tick(3, 109);
  tick(4, 110);
  tick(5, 200);
  tick(6, 250);
  EXPECT_EQ(drawn(), kErase + "k.xml: 1/100 keyboxes, 100 keyboxes/s" + kErase +
                         "k.xml: 4/100 keyboxes, 36 keyboxes/s" + kErase + "k.xml: 6/100 keyboxes, 24 keyboxes/s" +
                         kErase);
}

TEST_F(ProgressLineTest, ClearingMakesRoomForAMessageUntilTheNextRedraw) {
  tick(1, 0);
  line_.clear();
  line_.clear();  // already off the terminal
  tick(2, 50);      // too soon to draw again
  tick(3, 100);
  EXPECT_EQ(drawn(), kErase + "k.xml: 1/100 keyboxes, 0 keyboxes/s" + kErase + kErase +
                         "k.xml: 3/100 keyboxes, 30 keyboxes/s" + kErase);
}

TEST_F(ProgressLineTest, AFileWithNoKeyboxLeavesNothing) { EXPECT_EQ(drawn(), ""); }

TEST_F(ProgressLineTest, NothingAfterTheFileEnds) {
  tick(1, 0);
  line_.finish();
  tick(2, 500);
  line_.clear();
  EXPECT_EQ(drawn(), kErase + "k.xml: 1/100 keyboxes, 0 keyboxes/s" + kErase);
}

// A run whose standard error is no terminal shows no progress, and neither
// does a quiet one: start turns the line off.
TEST(ProgressWantedTest, OffUnlessStandardErrorIsATerminal) {
  std::string err;
  {
    test::CaptureFd capture(2);
    EXPECT_FALSE(progressWanted(false));
    EXPECT_FALSE(progressWanted(true));
    ProgressLine line;
    line.start("k.xml", false);
    line.tick(1, 2);
    line.clear();
    line.finish();
    err = capture.finish();
  }
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qx
