/*
 * Tests spending limits on agent sessions. A SessionBudget counts each TokenUsage against its
 * limits, pricing listed models and summing tokens for all of them. Each session also adds its
 * cost to a DailySpend it shares with other sessions. count returns a CircuitBreak once a limit is
 * reached and returns no further stop until resume is called. BudgetPolicy hands out budgets that
 * merge session limits with its own. ExternalSession passes the stop back from feed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brask/harness/budget.h"
#include "brask/harness/external_session.h"

namespace brask::harness {
namespace {

// Input and output token counts for one call, with gpt-4o as the default model and the remaining
// counts zero.
core::event::TokenUsage usage(std::uint64_t input, std::uint64_t output,
                              std::string model = "gpt-4o") {
  return {"agent", input, output, 0, 0, std::move(model), core::utc_now()};
}

// The reason text of a CircuitBreak stop; nullopt for no stop or another kind of intervention.
std::optional<std::string> reason_of(const std::optional<core::Intervention>& stop) {
  if (!stop) return std::nullopt;
  const auto* cut = std::get_if<core::intervention::CircuitBreak>(&*stop);
  return cut ? std::optional(cut->reason) : std::nullopt;
}

// gpt-4o lists $2.50 per million input tokens and $10 per million output tokens.
TEST(SessionBudget, EachLimitStopsOnTheCallThatReachesItWithAReasonThatSaysHowMuch) {
  // Worked numbers: 1M input costs $2.50. 1M input plus 12k output costs $2.50 + $0.12, so two
  // calls total $5.12. 60 + 60 tokens twice is 120, at least the limit of 100. Two $2.50 calls
  // reach $5.00, over a daily limit of $4. A limit is reached on equality too, as the exact $5.00
  // case shows.
  struct Case {
    const char* name;
    BudgetLimits limits;
    std::optional<double> daily;
    std::vector<core::event::TokenUsage> calls;
    std::optional<std::string> reason;  // of the last call; none before it stops
  };
  const std::vector<Case> cases = {
      {"dollars",
       {5.0, {}},
       {},
       {usage(1'000'000, 0), usage(1'000'000, 12'000)},
       "budget of $5.00 reached: $5.12 spent in 2 model calls"},
      {"dollars exactly reached",
       {5.0, {}},
       {},
       {usage(1'000'000, 0), usage(1'000'000, 0)},
       "budget of $5.00 reached: $5.00 spent in 2 model calls"},
      {"under the limit", {5.0, {}}, {}, {usage(1'000'000, 0), usage(100, 0)}, std::nullopt},
      {"tokens",
       {{}, 100},
       {},
       {usage(30, 30), usage(30, 30)},
       "token budget of 100 reached: 120 tokens used in 2 model calls"},
      {"day",
       {},
       4.0,
       {usage(1'000'000, 0), usage(1'000'000, 0)},
       "daily budget of $4.00 reached: $5.00 spent today across all sessions"},
      // Not in the price table: counted by its tokens, never by a guessed price.
      {"unlisted model, dollars",
       {0.01, {}},
       {},
       {usage(5'000'000, 5'000'000, "my-local-llm")},
       std::nullopt},
      {"unlisted model, tokens",
       {0.01, 1'000},
       {},
       {usage(600, 600, "my-local-llm")},
       "token budget of 1000 reached: 1200 tokens used in 1 model calls"},
  };
  for (const auto& c : cases) {
    // A fresh DailySpend per case keeps cases from sharing a day's total.
    SessionBudget budget(c.limits, std::make_shared<DailySpend>(c.daily));
    std::optional<core::Intervention> stop;
    for (std::size_t k = 0; k < c.calls.size(); ++k) {
      // All calls are counted on day number 100.
      stop = budget.count(c.calls[k], 100);
      if (k + 1 < c.calls.size()) {
        EXPECT_FALSE(stop) << c.name << ": stopped early";
      }
    }
    EXPECT_EQ(reason_of(stop), c.reason) << c.name;
    EXPECT_EQ(budget.figures().stopped, c.reason.has_value()) << c.name;
  }
}

// 1,000 gpt-4o input tokens cost $0.0025. The unlisted model adds 2,000 tokens and no cost, but
// its name is recorded.
TEST(SessionBudget, UnlistedModelsAreNamedAndCostNothing) {
  SessionBudget budget({1.0, {}}, std::make_shared<DailySpend>());
  budget.count(usage(1'000, 1'000, "my-local-llm"), 1);
  budget.count(usage(1'000, 0), 1);
  const auto figures = budget.figures();
  EXPECT_EQ(figures.unpriced_models, std::set<std::string>{"my-local-llm"});
  EXPECT_EQ(figures.tokens, 3'000u);
  EXPECT_EQ(figures.calls, 2u);
  EXPECT_DOUBLE_EQ(figures.usd, 0.0025);
}

TEST(SessionBudget, StopsOnceUntilResumedThenAtTheNextCallStillOver) {
  SessionBudget budget({1.0, {}}, std::make_shared<DailySpend>());
  // $2.50 at once crosses the $1 limit.
  EXPECT_TRUE(budget.count(usage(1'000'000, 0), 1));
  EXPECT_TRUE(budget.in_force());
  // While a stop is in force, further spending returns nothing.
  EXPECT_FALSE(budget.count(usage(10, 0), 1)) << "a second stop while one is in force";
  budget.resume();
  EXPECT_FALSE(budget.in_force());
  EXPECT_FALSE(budget.figures().stopped);
  // Resume does not clear the spending, so the very next call stops again.
  EXPECT_TRUE(budget.count(usage(10, 0), 1)) << "the next crossing after a resume stops again";
}

TEST(DailySpend, SessionsShareTheDayAndANewDayStartsFromNothing) {
  auto day = std::make_shared<DailySpend>(4.0);
  SessionBudget first({}, day);
  SessionBudget second({}, day);
  EXPECT_FALSE(first.count(usage(1'000'000, 0), 7));  // $2.50 today
  EXPECT_TRUE(second.count(usage(1'000'000, 0), 7));  // $5.00 today: the day's limit
  // Day 7 is already over its limit, so any further call from either session stops.
  EXPECT_TRUE(first.count(usage(1, 0), 7)) << "every session is over the day's limit";
  // 5.0 plus one input token at $2.50 per million gives 5.0000025.
  EXPECT_NEAR(day->spent_today(7), 5.0000025, 1e-9);
  first.resume();
  // A call on day 8 replaces day 7's total; first was resumed, so it can report again.
  EXPECT_FALSE(first.count(usage(1'000'000, 0), 8)) << "day 8 starts from zero";
  EXPECT_DOUBLE_EQ(day->spent_today(8), 2.5);
  EXPECT_DOUBLE_EQ(day->spent_today(7), 0.0) << "only the current day is kept";
}

TEST(BudgetPolicy, SessionLimitsFallBackToThePolicysAndNoneMeansNoBudget) {
  BudgetPolicy open;
  // No limits at all mean no budget object.
  EXPECT_EQ(open.budget_for(), nullptr);
  BudgetPolicy policy{{2.0, 500}, std::make_shared<DailySpend>()};
  const auto own = policy.budget_for({7.0, {}});
  ASSERT_NE(own, nullptr);
  // The session's own $7 overrides the policy's $2 and the unset token limit comes from the
  // policy's 500, field by field.
  EXPECT_EQ(own->figures().limits.usd, 7.0);
  EXPECT_EQ(own->figures().limits.tokens, 500u);
  BudgetPolicy daily_only{{}, std::make_shared<DailySpend>(10.0)};
  // A daily limit alone still yields a budget.
  EXPECT_NE(daily_only.budget_for(), nullptr);
}

// An external session hands the budget's stop back with the feed that crossed the limit and
// keeps it among its interventions.
TEST(SessionBudget, ExternalSessionHandsTheStopBackWithTheFeedThatCrossed) {
  auto created = ExternalSession::create({.task = "spend", .agent_id = "agent"});
  ASSERT_TRUE(created);
  auto budget =
      std::make_shared<SessionBudget>(BudgetLimits{1.0, {}}, std::make_shared<DailySpend>());
  created->spend_within(budget);
  const auto under = created->feed({core::AgentEvent(usage(100'000, 0))});
  EXPECT_TRUE(under.interventions.empty());
  // 100k plus 400k tokens is $1.25, past the $1 limit, on the second call.
  const auto over = created->feed({core::AgentEvent(usage(400'000, 0))});
  ASSERT_EQ(over.interventions.size(), 1u);
  EXPECT_EQ(reason_of(over.interventions[0]),
            "budget of $1.00 reached: $1.25 spent in 2 model calls");
  // The first advice line repeats the stop's reason text.
  EXPECT_EQ(over.advice.at(0), *reason_of(over.interventions[0]));
  EXPECT_EQ(created->interventions().size(), 1u);
  EXPECT_TRUE(created->budget_stop());
  // resumed clears the session's budget stop.
  created->resumed();
  EXPECT_FALSE(created->budget_stop());
}

}  // namespace
}  // namespace brask::harness
