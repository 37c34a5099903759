#include "brask/server/health_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

namespace brask::server {
namespace {

using Clock = HealthFigures::Clock;

// A clock that moves 1.5 s on at every reading, so each reading is told apart by its value.
std::atomic<int> clock_readings{0};
Clock::time_point stepping_clock() {
  const int reading = clock_readings.fetch_add(1);
  return Clock::time_point(std::chrono::milliseconds(1500) * reading);
}

TEST(HealthFigures, RacingFirstRequestsTakeTheStartOnceAndEachCountsOnce) {
  clock_readings = 0;
  HealthFigures figures(&stepping_clock);
  EXPECT_EQ(figures.requests(), 0U);

  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 200;
  std::latch go(kThreads);
  std::vector<std::vector<std::uint64_t>> counts(kThreads);
  std::vector<Clock::time_point> starts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      starts[t] = figures.start();
      for (int i = 0; i < kRequestsEach; ++i) counts[t].push_back(figures.count_request());
    });
  }
  for (auto& thread : threads) thread.join();

  // Each thread read the clock at a different instant, yet all of them saw one start.
  EXPECT_EQ(clock_readings.load(), kThreads);
  for (const auto& start : starts) EXPECT_EQ(start, starts.front());
  // Every request got a count of its own: together they are exactly 1..N.
  std::vector<std::uint64_t> all;
  for (const auto& some : counts) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> expected(kThreads * kRequestsEach);
  std::iota(expected.begin(), expected.end(), 1U);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(figures.requests(), expected.size());
}

TEST(HealthFigures, UptimeCountsWholeSecondsFromTheFirstReading) {
  clock_readings = 0;
  HealthFigures figures(&stepping_clock);
  // The first call starts the clock with the reading it measures by: 0.
  EXPECT_EQ(figures.uptime_secs(), 0U);
  EXPECT_EQ(figures.uptime_secs(), 1U);  // 1.5 s, rounded down
  EXPECT_EQ(figures.uptime_secs(), 3U);
  EXPECT_EQ(figures.start(), Clock::time_point{});  // read at 4.5 s; the start stays
  EXPECT_EQ(figures.uptime_secs(), 6U);
}

}  // namespace
}  // namespace brask::server
