#include "support/job_count.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(JobCountTest, IsAWholeNumberFrom1To256InDigitsOnly) {
  struct Case {
    const char* text;
    int jobs;  // 0: refused
  } cases[] = {{"1", 1},   {"16", 16}, {"256", 256}, {"0007", 7}, {"00000000000000000004", 4},
               {"0", 0},   {"257", 0}, {"", 0},      {"-1", 0},   {"+4", 0},
               {" 4", 0},  {"4 ", 0},  {"4x", 0},    {"1e2", 0},  {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    int jobs = -7;
    const bool taken = parseJobCount(c.text, &jobs);
    EXPECT_EQ(taken, c.jobs != 0) << '"' << c.text << '"';
    EXPECT_EQ(jobs, taken ? c.jobs : -7) << '"' << c.text << '"';  // untouched when refused
  }
}

TEST(JobCountTest, DefaultIsWithinTheCap) {
  // The CPU count itself is the machine's; the contract is the bounds.
  EXPECT_GE(defaultJobCount(), 1);
  EXPECT_LE(defaultJobCount(), kDefaultJobsCap);
}

TEST(JobCountTest, ThePackerLeavesRoomForItsOtherThreadsOnLargeMachines) {
  const struct {
    int cpus, jobs;
  } cases[] = {{0, 1}, {1, 1}, {4, 4}, {8, 8}, {9, 8}, {13, 8}, {15, 10}, {16, 11}, {17, 12}, {64, 12}};
  for (const auto& c : cases) EXPECT_EQ(packerJobsFor(c.cpus), c.jobs) << c.cpus << " CPUs";
  EXPECT_GE(defaultPackerJobCount(), 1);
  EXPECT_LE(defaultPackerJobCount(), 12);
}

}  // namespace
}  // namespace qx
