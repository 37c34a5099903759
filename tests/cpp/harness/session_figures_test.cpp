// A session's running figures, as its logs feed them: usage priced by model and kept by hour,
// tool-call errors, issues by category and severity, interventions by kind, refusals, and the
// health score they make.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "brask/harness/session_logs.h"

namespace brask::harness {
namespace {

using core::Timestamp;
using std::chrono::hours;
using std::chrono::seconds;

const Timestamp kAt{seconds(1'700'000'000)};

core::AgentEvent usage(std::uint64_t input, std::uint64_t output, Timestamp at = kAt) {
  return core::event::TokenUsage{"a", input, output, 0, 0, "claude-opus-4", at};
}

core::AgentEvent tool_end(bool is_error) {
  core::ToolResult result;
  result.is_error = is_error;
  return core::event::ToolCallEnd{"a", "Bash", result, kAt};
}

TEST(SessionFigures, CountsWhatTheLogsAreFed) {
  auto figures = std::make_shared<SessionFigures>();
  IssueLog issues(kMaxKeptIssues, figures);
  InterventionLog told(kMaxKeptInterventions, figures);

  for (const auto& event : {tool_end(false), tool_end(true), usage(1'000'000, 0),
                            usage(0, 1'000'000, kAt + hours(2))}) {
    figures->take_event(event);
  }
  core::DetectedIssue loop;
  loop.category = core::category::Loop{"Bash", 5, 4};
  loop.severity = core::Severity::Error;
  const std::vector<core::DetectedIssue> found = {loop, loop};
  issues.on_issues(found);
  const std::vector<core::Intervention> chosen = {core::intervention::Nudge{"m", "r"},
                                                  core::intervention::Pause{"r", {}}};
  told.on_interventions(1, chosen);
  told.add_decision({"PreToolUse", "Bash", "deny", "looping", kAt});
  told.add_decision({"PreToolUse", "Bash", "ask", "risky", kAt});

  const auto s = figures->snapshot();
  EXPECT_EQ(s.events, 4U);
  EXPECT_EQ(s.tool_calls, 2U);
  EXPECT_EQ(s.tool_errors, 1U);
  EXPECT_EQ(s.tokens, 2'000'000U);
  // Opus: $15 a million input tokens, $75 a million output tokens.
  EXPECT_DOUBLE_EQ(s.cost, 90.0);
  ASSERT_EQ(s.usage_by_hour.size(), 2U);
  EXPECT_DOUBLE_EQ(s.usage_by_hour.rbegin()->second.cost, 75.0);
  EXPECT_EQ(s.issues, 2U);
  EXPECT_EQ(s.issues_by_category[0], 2U);
  EXPECT_EQ(s.issues_by_severity[static_cast<std::size_t>(core::Severity::Error)], 2U);
  EXPECT_EQ(s.interventions, 2U);
  EXPECT_EQ(s.interventions_by_kind.at("Pause"), 1U);
  EXPECT_EQ(s.stops, 1U);
  EXPECT_EQ(s.decisions, 2U);
  EXPECT_EQ(s.denials, 1U);  // "ask" leaves the call to a human: not a refusal

  // 2 errors (20), a pause and a refusal (20), half the calls failed (15).
  const auto score = s.health("a");
  EXPECT_DOUBLE_EQ(score.overall, 45.0);
  EXPECT_EQ(score.trend, core::HealthTrend::Degrading);
}

TEST(SessionFigures, CostGrowthComparesTheLatestTurnsWithTheFirst) {
  SessionFigures steady;
  SessionFigures growing;
  for (int turn = 0; turn < 10; ++turn) {
    steady.take_event(usage(100'000, 0));
    growing.take_event(usage(turn < 3 ? 100'000 : 400'000, 0));
  }
  EXPECT_DOUBLE_EQ(steady.snapshot().cost_growth, 1.0);
  EXPECT_GT(growing.snapshot().cost_growth, 3.0);
  EXPECT_LT(growing.snapshot().health("a").overall, 100.0);
  EXPECT_LT(growing.snapshot().health("a").dimensions.cost, 1.0);
}

TEST(SessionFigures, KeepsABoundedNumberOfUsageHours) {
  SessionFigures figures;
  for (std::size_t h = 0; h < kMaxUsageHours + 10; ++h) {
    figures.take_event(usage(1, 0, kAt + hours(h)));
  }
  const auto s = figures.snapshot();
  EXPECT_EQ(s.usage_by_hour.size(), kMaxUsageHours);
  EXPECT_EQ(s.tokens, kMaxUsageHours + 10);  // the totals keep every hour
}

// Figures rebuilt from kept items after a restart read as they did: each item counts at its own
// time, and the latest time wins whatever order they come in.
TEST(SessionFigures, ItemsCountAtTheirOwnTimes) {
  SessionFigures figures;
  core::DetectedIssue loop;
  loop.category = core::category::Loop{"Bash", 5, 4};
  figures.take_event(usage(1, 1, kAt + seconds(30)));
  figures.take_intervention(core::intervention::Pause{"r", {}}, kAt + seconds(10));
  figures.take_issues(std::span(&loop, 1), kAt + seconds(20));
  figures.take_event(usage(1, 1, kAt));  // an older event does not move the activity back
  const auto s = figures.snapshot();
  EXPECT_EQ(s.last_activity, kAt + seconds(30));
  EXPECT_EQ(s.last_problem, kAt + seconds(20));
  // An agent's clock ahead of ours counts no later than now.
  figures.take_event(usage(1, 1, core::utc_now() + hours(24)));
  EXPECT_LT(*figures.snapshot().last_activity, core::utc_now() + seconds(1));
}

}  // namespace
}  // namespace brask::harness
