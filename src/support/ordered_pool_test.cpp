#include "support/ordered_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qx {
namespace {

/// Runs items 0..count-1 through runInOrder, each taking a few microseconds
/// that vary so that the workers finish out of order, and records what the
/// calling thread saw.
struct PoolRun {
  size_t threads;
  size_t window;
  int count;
  int stopAfter = -1;  // deliver returns false after this many results

  std::vector<int> delivered = {};
  int taken = 0;
  size_t mostInFlight = 0;
  std::set<std::thread::id> workerThreads = {};
  int workObjects = 0;

  bool run() {
    std::mutex seen;
    std::string error;
    const bool ok = runInOrder<int, int>(
        threads, window,
        [&](int* item) {
          if (taken == count) return false;
          *item = taken++;
          mostInFlight = std::max(mostInFlight, static_cast<size_t>(taken) - delivered.size());
          return true;
        },
        [&] {
          {
            std::lock_guard lock(seen);
            workerThreads.insert(std::this_thread::get_id());
            ++workObjects;
          }
          return [](int& item) {
            std::this_thread::sleep_for(std::chrono::microseconds((item * 7919) % 13 * 50));
            return item * 10;
          };
        },
        [&](int&& result) {
          delivered.push_back(result);
          return stopAfter < 0 || static_cast<int>(delivered.size()) < stopAfter;
        },
        &error);
    EXPECT_EQ(error, "");
    return ok;
  }
};

TEST(OrderedPool, ResultsComeInItemOrderWithinTheWindow) {
  for (const auto& [threads, window] : {std::pair<size_t, size_t>{1, 1}, {1, 4}, {3, 12}, {8, 8}, {16, 64}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads, window " + std::to_string(window));
    PoolRun run{threads, window, 300};
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.delivered.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(run.delivered[static_cast<size_t>(i)], i * 10);
    EXPECT_LE(run.mostInFlight, window);
    // One work object a thread, made on that thread.
    EXPECT_EQ(run.workObjects, static_cast<int>(threads));
    EXPECT_EQ(run.workerThreads.size(), threads);
    EXPECT_EQ(run.workerThreads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(OrderedPool, NoItemsAndEarlyStop) {
  PoolRun empty{4, 16, 0};
  ASSERT_TRUE(empty.run());
  EXPECT_TRUE(empty.delivered.empty());

  // After deliver says stop, nothing more is delivered and no item is taken
  // beyond the window.
  PoolRun stopped{4, 16, 1000, 10};
  ASSERT_TRUE(stopped.run());
  EXPECT_EQ(stopped.delivered.size(), 10u);
  EXPECT_LE(stopped.taken, 10 + 16);
}

}  // namespace
}  // namespace qx
