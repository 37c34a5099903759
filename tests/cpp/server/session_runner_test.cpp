#include "brask/server/session/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "brask/async/watch.h"
#include "server/live_server.h"

namespace brask::server::session {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;

class Started {
 public:
  void add(int k) {
    std::lock_guard lock(mutex_);
    order_.push_back(k);
  }
  std::vector<int> order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> order_;
};

// Run k starts, then waits until the gate passes k.
boost::asio::awaitable<void> gated_run(int k, Started& started, async::Watch<int> gate) {
  started.add(k);
  co_await gate.wait_until([k](int open) { return open > k; });
}

TEST(Runner, RunsAtMostTheCapAtOnceAndTheRestInTheirOrder) {
  Runner runner({2, 2});
  Started started;
  async::Watch<int> gate(0);
  std::vector<bool> at_once;
  for (int k = 0; k < 5; ++k) at_once.push_back(runner.admit(gated_run(k, started, gate)));
  EXPECT_EQ(at_once, (std::vector<bool>{true, true, false, false, false}));
  ASSERT_TRUE(eventually([&] { return started.order().size() == 2; }));
  EXPECT_EQ(runner.waiting(), 3U);

  // One run ends at a time, and the next in line takes its place. (Runs whose slots free at the
  // same moment start side by side, on two threads: which one's first step comes first is not
  // the runner's to keep.)
  for (int k = 1; k <= 3; ++k) {
    gate.set(k);  // run k - 1 ends: run k + 1 takes its place
    ASSERT_TRUE(
        eventually([&] { return started.order().size() == static_cast<std::size_t>(k) + 2; }));
    EXPECT_EQ(started.order().back(), k + 1);
    EXPECT_EQ(runner.running(), 2U);
  }
  EXPECT_EQ(started.order(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(runner.waiting(), 0U);

  gate.set(5);
  ASSERT_TRUE(eventually([&] { return runner.running() == 0; }));
}

TEST(Runner, ClosedRunnerStartsNothingMore) {
  Runner runner({1, 1});
  Started started;
  async::Watch<int> gate(0);
  EXPECT_TRUE(runner.admit(gated_run(0, started, gate)));
  EXPECT_FALSE(runner.admit(gated_run(1, started, gate)));
  runner.close();
  EXPECT_FALSE(runner.admit(gated_run(2, started, gate)));
  EXPECT_EQ(runner.waiting(), 0U);
  gate.set(3);
  ASSERT_TRUE(eventually([&] { return runner.running() == 0; }));
  EXPECT_EQ(started.order(), (std::vector<int>{0}));
}

// Over HTTP: past the cap a new session is answered and listed as pending until a slot frees,
// and a run's turns are capped at 1,000.
TEST(SessionRuns, SessionsPastTheCapWaitPendingAndTurnsAreCapped) {
  ServerOptions options;
  options.runs.max_running = 1;
  test_support::LiveServer live(options);
  const auto first = live.create({{"turns", 1000}, {"event_interval_ms", 100}});
  EXPECT_EQ(first.at("status"), "running");
  const auto second = live.create({{"turns", 5000}, {"task", "later"}});
  EXPECT_EQ(second.at("status"), "pending");
  const auto second_id = second.at("id").get<std::string>();
  EXPECT_EQ(live.get_json("/api/v1/sessions/" + second_id).at("status"), "pending");

  live.exchange("DELETE", "/api/v1/sessions/" + first.at("id").get<std::string>());
  const auto done = live.wait_finished(second_id);
  EXPECT_EQ(done.at("status"), "completed");
  // 1,000 turns of four events, the agent's start and end, the runtime's own start.
  EXPECT_EQ(done.at("event_count"), 4'003);
  EXPECT_EQ(done.at("dropped_event_count"), 0);
}

}  // namespace
}  // namespace brask::server::session
