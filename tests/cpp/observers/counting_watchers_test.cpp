/*
 * Tests for the counting watchers and the figures helpers. Most tests feed a scripted event
 * sequence through expect_answers, which compares each returned record's JSON text, or "none" when
 * nothing is returned, step by step. The latency watcher's percentiles are also checked against a
 * sorted reference list, including many repeated durations. The saturating multiplication behind
 * memory growth is checked at its overflow edge.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brask/observers/comm_watcher.h"
#include "brask/observers/cost_watcher.h"
#include "brask/observers/figures.h"
#include "brask/observers/latency_watcher.h"
#include "brask/observers/memory_watcher.h"
#include "brask/observers/orch_watcher.h"
#include "brask/observers/reliability_watcher.h"
#include "brask/observers/token_watcher.h"
#include "observers/event_builders.h"

namespace brask::observers {
namespace {

using namespace test;  // NOLINT: event makers

// Feeds events one after the other and checks each answer.
void expect_answers(core::Observer& watcher,
                    const std::vector<std::pair<AgentEvent, std::string>>& steps) {
  // The step index in the failure message points at the event whose answer differed.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(text_of(watcher.observe(steps[i].first)), steps[i].second) << "step " << i;
  }
}

TEST(TokenWatcher, RatesStartAtZeroAndFollowCacheUseAndToolCalls) {
  TokenWatcher watcher;
  // Both rates read 0 before any event rather than dividing by zero.
  EXPECT_EQ(watcher.cache_hit_rate(), 0.0);
  EXPECT_EQ(watcher.dedup_rate(), 0.0);
  // Only usage events are answered, each with its own total: 100+50+0+10 = 160, then 1+2+20+3 =
  // 26. After three identical bash starts the dedup rate is 1/3.
  expect_answers(
      watcher,
      {
          {usage(100, 50, 0, 10),
           R"({"cache_hit_rate":0.0,"dedup_rate":0.0,"dimension":"token","total_tokens":160,"waste_tokens":0})"},
          {tool_start("bash"), "none"},
          {tool_start("bash"), "none"},
          {tool_start("bash"), "none"},
          {cached(), "none"},
          {started(), "none"},
          // This event's own total, not a running sum.
          {usage(1, 2, 20, 3),
           R"({"cache_hit_rate":0.5,"dedup_rate":0.3333333333333333,"dimension":"token","total_tokens":26,"waste_tokens":0})"},
      });
  EXPECT_EQ(watcher.cache_hit_rate(), 0.5);
  EXPECT_DOUBLE_EQ(watcher.dedup_rate(), 1.0 / 3.0);
  EXPECT_EQ(watcher.waste_tokens(), 0u);
  // The tally holds count 2, sum 160 + 26 = 186, and last 26.
  EXPECT_EQ(watcher.token_totals(), (figures::Tally<std::uint64_t>{2, 186, 26}));
}

TEST(CostWatcher, PricesInputAndOutputFlatAndAddsUp) {
  CostWatcher watcher;
  // Flat pricing of 3 dollars per million input tokens and 15 per million output tokens: the first
  // turn costs 3 + 15 = 18, and 1000 small-model input tokens cost 0.003.
  const auto total_after_two = 18.0 + 0.003;
  expect_answers(
      watcher,
      {
          {usage(1'000'000, 1'000'000, 0, 0, "big-model"),
           R"({"dimension":"cost","model":"big-model","total_cost":18.0,"turn_cost":18.0})"},
          {usage(1000, 0, 0, 0, "small"), nlohmann::json{{"dimension", "cost"},
                                                         {"model", "small"},
                                                         {"total_cost", total_after_two},
                                                         {"turn_cost", 0.003}}
                                              .dump()},
          // Cache tokens are free.
          {usage(0, 0, 5000, 5000, "small"), nlohmann::json{{"dimension", "cost"},
                                                            {"model", "small"},
                                                            {"total_cost", total_after_two},
                                                            {"turn_cost", 0.0}}
                                                 .dump()},
          {tool_end("x"), "none"},
      });
  // The free cache-only turn still counts as a turn and sets last to 0, while the tool end adds
  // nothing.
  const auto costs = watcher.turn_costs();
  EXPECT_EQ(costs.count, 3U);
  EXPECT_DOUBLE_EQ(costs.sum, total_after_two);
  EXPECT_EQ(costs.last, 0.0);
}

// Trace: [30] gives index 0 for both percentiles; [10, 30] gives p50 index 1 (30) and p95
// floor(1.9) = 1 (30). Then [10, 20, 30] gives p50 index 1 (20) and p95 floor(2.85) = 2 (30).
TEST(LatencyWatcher, PercentilesOverTheSortedDurations) {
  LatencyWatcher watcher;
  expect_answers(watcher, {
                              {tool_end("", false, 30),
                               R"({"count":1,"dimension":"latency","p50_ms":30.0,"p95_ms":30.0})"},
                              {started(), "none"},
                              {tool_end("", false, 10),
                               R"({"count":2,"dimension":"latency","p50_ms":30.0,"p95_ms":30.0})"},
                              {tool_end("", false, 20),
                               R"({"count":3,"dimension":"latency","p50_ms":20.0,"p95_ms":30.0})"},
                          });
}

// Example n = 21: p50 index 10 holds 11, and p95 index floor(19.95) = 19 holds 20. With n = 40,
// index 20 holds 21 and floor(38) = 38 holds 39.
TEST(LatencyWatcher, PercentileIndicesForOddAndEvenCounts) {
  // Durations n, n-1, ..., 1 arrive in falling order, so the value at sorted index i is i + 1.
  struct Case {
    std::uint64_t n;
    double p50;  // index n / 2
    double p95;  // index floor(n * 0.95)
  };
  for (const auto& c : std::vector<Case>{{1, 1, 1},
                                         {2, 2, 2},
                                         {4, 3, 4},
                                         {19, 10, 19},
                                         {20, 11, 20},
                                         {21, 11, 20},
                                         {40, 21, 39}}) {
    LatencyWatcher watcher;
    std::optional<core::Observation> last;
    // Since every n is at least 1, the loop stops when the unsigned d reaches 0, leaving the
    // record of the last duration.
    for (std::uint64_t d = c.n; d >= 1; --d) last = watcher.observe(tool_end("", false, d));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get_unsigned("count"), c.n);
    EXPECT_EQ(last->get_number("p50_ms"), c.p50) << "n=" << c.n;
    EXPECT_EQ(last->get_number("p95_ms"), c.p95) << "n=" << c.n;
  }
}

TEST(LatencyWatcher, RepeatedDurationsGiveThePercentilesOfTheFullSortedList) {
  // The history is observed again in every cycle, so most durations repeat many times; the
  // answers must match the plain sorted list of every duration seen, step by step.
  LatencyWatcher watcher;
  std::vector<double> seen;
  std::uint64_t state = 7;
  for (int step = 0; step < 2000; ++step) {
    // A fixed-seed linear congruential step; unsigned arithmetic wraps modulo 2^64, so the
    // sequence is the same on every run.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Mostly a few common values, now and then a new one below or above the percentiles.
    const std::uint64_t duration =
        (state >> 33) % (step % 3 == 0 ? 600 : 9) + (step % 50 == 0 ? 1000 : 0);
    // upper_bound keeps the reference list sorted, with equal values placed after those already
    // present.
    seen.insert(std::upper_bound(seen.begin(), seen.end(), static_cast<double>(duration)),
                static_cast<double>(duration));
    const auto record = watcher.observe(tool_end("", false, duration));
    ASSERT_TRUE(record);
    const auto n = seen.size();
    // floor(n * 0.95), clamped to the last index; n = 40 gives 38.
    const auto p95_index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
    ASSERT_EQ(record->get_unsigned("count"), n);
    ASSERT_EQ(record->get_number("p50_ms"), seen[n / 2]) << "step " << step;
    ASSERT_EQ(record->get_number("p95_ms"), seen[p95_index]) << "step " << step;
  }
}

// Tool and thinking starts each count a retrieval, and only a successful tool end counts a hit (1
// of 2 gives 0.5). Each output is one store, and growth reads 4 KB per store.
TEST(MemoryWatcher, AnswersEveryEventWithRetrievalsHitsAndStores) {
  MemoryWatcher watcher;
  expect_answers(
      watcher,
      {
          {started(),
           R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":0,"stored":0})"},
          {tool_start("bash"),
           R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":1,"stored":0})"},
          {thinking_start(),
           R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.0,"hits":0,"retrievals":2,"stored":0})"},
          {tool_end("ok"),
           R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":0})"},
          {tool_end("bad", true),
           R"({"dimension":"memory","growth_rate_kb_hr":0.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":0})"},
          {output("a"),
           R"({"dimension":"memory","growth_rate_kb_hr":4.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":1})"},
          {output("b"),
           R"({"dimension":"memory","growth_rate_kb_hr":8.0,"hit_rate":0.5,"hits":1,"retrievals":2,"stored":2})"},
      });
}

// With 4 as the factor, kMax / 4 still fits, while one more store would overflow and is pinned to
// kMax instead of wrapping.
TEST(Figures, GrowthMultiplicationSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t stores;
    std::uint64_t expected;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0}, {3, 12}, {kMax / 4, (kMax / 4) * 4}, {kMax / 4 + 1, kMax}, {kMax, kMax}}) {
    EXPECT_EQ(figures::saturating_mul(c.stores, MemoryWatcher::kKbPerStore), c.expected)
        << c.stores;
  }
  // Zero times the largest value stays 0 rather than saturating.
  EXPECT_EQ(figures::saturating_mul(0, kMax), 0u);
}

// Trace: failing tool ends and failed() count as failed operations, outputs are not operations,
// and a successful tool end adds one clean operation, so the rate goes 1/1, 2/2, then 2/3.
TEST(ReliabilityWatcher, CountsFailuresAndToolOutcomesOnEveryEvent) {
  ReliabilityWatcher watcher;
  expect_answers(
      watcher,
      {
          {started(), R"({"dimension":"reliability","error_rate":0.0,"total_ops":0})"},
          {tool_end("bad", true), R"({"dimension":"reliability","error_rate":1.0,"total_ops":1})"},
          {failed(), R"({"dimension":"reliability","error_rate":1.0,"total_ops":2})"},
          {output("x"), R"({"dimension":"reliability","error_rate":1.0,"total_ops":2})"},
          {tool_end("ok"),
           R"({"dimension":"reliability","error_rate":0.6666666666666666,"total_ops":3})"},
      });
}

// Only sent messages count; repeat senders add no participant, a received message changes nothing,
// and a sent message of size 0 still counts.
TEST(CommWatcher, CountsSentMessagesAndDistinctSendersOnly) {
  CommWatcher watcher;
  expect_answers(
      watcher,
      {
          {started(), R"({"dimension":"comm","participants":0,"total_messages":0})"},
          {sent("lead", 10), R"({"dimension":"comm","participants":1,"total_messages":1})"},
          {sent("lead", 10), R"({"dimension":"comm","participants":1,"total_messages":2})"},
          {received_text("hi"), R"({"dimension":"comm","participants":1,"total_messages":2})"},
          {sent("worker", 0), R"({"dimension":"comm","participants":2,"total_messages":3})"},
      });
}

// A completion with no active agents stays at 0, forks raise both figures, and both failure and
// completion lower active agents, never below zero.
TEST(OrchWatcher, ActiveAgentsRiseOnForksAndNeverFallBelowZero) {
  OrchWatcher watcher;
  expect_answers(watcher,
                 {
                     {completed(), R"({"active_agents":0,"dimension":"orch","total_forks":0})"},
                     {started(), R"({"active_agents":0,"dimension":"orch","total_forks":0})"},
                     {forked(), R"({"active_agents":1,"dimension":"orch","total_forks":1})"},
                     {forked(), R"({"active_agents":2,"dimension":"orch","total_forks":2})"},
                     {failed(), R"({"active_agents":1,"dimension":"orch","total_forks":2})"},
                     {completed(), R"({"active_agents":0,"dimension":"orch","total_forks":2})"},
                     {failed(), R"({"active_agents":0,"dimension":"orch","total_forks":2})"},
                 });
}

}  // namespace
}  // namespace brask::observers
