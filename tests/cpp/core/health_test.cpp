// The health score: what each sign a session shows takes off, the caps that keep one sign from
// hiding the others, and the dimensions the live page's gauges draw.
#include <gtest/gtest.h>

#include "brask/core/health.h"

namespace brask::core {
namespace {

constexpr std::size_t kLoop = 0;
constexpr std::size_t kSecretLeak = 6;

HealthInputs with_issues(std::size_t category, Severity severity, std::uint64_t count) {
  HealthInputs in;
  const auto s = static_cast<std::size_t>(severity);
  in.issues_by_severity[s] = count;
  in.category_points[category] = kIssuePoints[s] * static_cast<double>(count);
  in.had_problems = count > 0;
  in.recent_problem = count > 0;
  return in;
}

TEST(HealthScore, OverallTakesOffEachSignUpToItsCap) {
  const struct {
    const char* name;
    HealthInputs in;
    double overall;
  } cases[] = {
      {"nothing seen", {}, 100.0},
      {"one warning", with_issues(kLoop, Severity::Warning, 1), 96.0},
      {"two errors", with_issues(kLoop, Severity::Error, 2), 80.0},
      {"issues stop at their cap", with_issues(kLoop, Severity::Critical, 50), 40.0},
      {"a stop and a refusal", {.stops = 1, .denials = 1}, 80.0},
      {"stops stop at their cap", {.stops = 9}, 70.0},
      {"half the tool calls failed", {.tool_calls = 10, .tool_errors = 5}, 85.0},
      {"cost per turn tripled, capped", {.cost_growth = 3.0}, 90.0},
      {"cost per turn fell", {.cost_growth = 0.5}, 100.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(health_score(c.in, "a").overall, c.overall) << c.name;
  }
  // Every sign at its worst still scores within the range.
  HealthInputs worst = with_issues(kLoop, Severity::Critical, 100);
  worst.stops = 100;
  worst.tool_calls = worst.tool_errors = 10;
  worst.cost_growth = 100.0;
  EXPECT_DOUBLE_EQ(health_score(worst, "a").overall, 0.0);
}

TEST(HealthScore, ALoopThenRefusedCallsLowerTheGaugesItConcerns) {
  // A repeated command caught as a loop, then refused twice by the supervisor.
  auto in = with_issues(kLoop, Severity::Warning, 1);
  in.denials = 2;
  in.tool_calls = 4;
  const auto score = health_score(in, "claude-code");
  EXPECT_EQ(score.agent_id, "claude-code");
  EXPECT_DOUBLE_EQ(score.overall, 100.0 - 4.0 - 20.0);
  EXPECT_EQ(score.trend, HealthTrend::Degrading);
  const auto& d = score.dimensions;
  EXPECT_DOUBLE_EQ(d.token_efficiency, 1.0 - 4.0 * kDimensionPointScale);
  EXPECT_LT(d.reliability, d.token_efficiency);  // the refusals weigh on reliability too
  for (double untouched : {d.latency, d.cost, d.accuracy, d.security, d.orchestration,
                           d.context_quality, d.compliance}) {
    EXPECT_DOUBLE_EQ(untouched, 1.0);
  }
}

TEST(HealthScore, DimensionsStayWithinZeroAndOneAndTrendFollowsTheLatestProblem) {
  const auto leaked = health_score(with_issues(kSecretLeak, Severity::Critical, 5), "a");
  EXPECT_DOUBLE_EQ(leaked.dimensions.security, 0.0);
  EXPECT_DOUBLE_EQ(leaked.dimensions.token_efficiency, 1.0);

  auto quiet_since = with_issues(kLoop, Severity::Info, 1);
  quiet_since.recent_problem = false;
  EXPECT_EQ(health_score(quiet_since, "a").trend, HealthTrend::Improving);
  EXPECT_EQ(health_score({}, "a").trend, HealthTrend::Stable);
  EXPECT_FALSE(health_score({}, "a").dimensions.diversity.has_value());
}

}  // namespace
}  // namespace brask::core
