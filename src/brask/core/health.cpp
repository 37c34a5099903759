/*
 * Turns a session's lifetime counts into one HealthScore. points_off adds up capped penalties for
 * issues, for stops and refusals, for failed tool calls and for cost growth, and the result is
 * taken off 100 to give `overall`. Each issue category's points are added to one or two dimensions
 * through kCategoryDimensions, and fraction_left turns each dimension's total into a gauge from 0
 * to 1. The cost and reliability gauges also take in cost growth, tool errors and stops, and the
 * trend comes from the two problem flags alone.
 */
#include "brask/core/health.h"

#include <algorithm>

namespace brask::core {
namespace {

// The dimension each category weighs on; a loop costs tokens and shows an unreliable agent.
enum class Dimension : std::uint8_t {
  Token,
  Latency,
  Cost,
  Accuracy,
  Orchestration,
  Security,
  Reliability,
  Context,
  Compliance,
  Count
};

struct CategoryWeight {
  Dimension first;
  Dimension second;  // the same as `first` when the category weighs on one dimension only
};

// In `IssueCategory` order.
constexpr std::array<CategoryWeight, kCategoryCount> kCategoryDimensions = {{
    {Dimension::Token, Dimension::Reliability},            // loop
    {Dimension::Context, Dimension::Context},              // stale_context
    {Dimension::Cost, Dimension::Cost},                    // cost_anomaly
    {Dimension::Orchestration, Dimension::Latency},        // deadlock
    {Dimension::Accuracy, Dimension::Accuracy},            // hallucination
    {Dimension::Security, Dimension::Security},            // prompt_injection
    {Dimension::Security, Dimension::Security},            // secret_leak
    {Dimension::Orchestration, Dimension::Orchestration},  // variety_collapse
    {Dimension::Latency, Dimension::Latency},              // conversation_stall
    {Dimension::Accuracy, Dimension::Accuracy},            // goal_drift
    {Dimension::Cost, Dimension::Accuracy},                // model_mismatch
    {Dimension::Accuracy, Dimension::Accuracy},            // accuracy_risk
    {Dimension::Cost, Dimension::Cost},                    // runaway_cost
    {Dimension::Context, Dimension::Reliability},          // resource_exhaustion
    {Dimension::Accuracy, Dimension::Accuracy},            // output_degradation
    {Dimension::Compliance, Dimension::Compliance},        // compliance_gap
}};
// Ties kCategoryCount to the number of alternatives in IssueCategory, so the table, sized by
// kCategoryCount, cannot quietly fall out of step with the categories.
static_assert(std::variant_size_v<IssueCategory> == kCategoryCount);

// Issues and stops are capped separately, and the error term is at most kToolErrorPoints because
// errors are capped at the call count. Example: two Warnings and one Error give 18, one stop and
// one denial give 20, 3 failed calls of 10 give 9, and cost growth 1.4 gives 2, so 49 in all and
// `overall` 51.
double points_off(const HealthInputs& in) {
  double issues = 0.0;
  for (std::size_t i = 0; i < kSeverityCount; ++i) {
    issues += static_cast<double>(in.issues_by_severity[i]) * kIssuePoints[i];
  }
  const double stops = static_cast<double>(in.stops + in.denials) * kStopPoints;
  const double errors = in.tool_calls == 0
                            ? 0.0
                            : kToolErrorPoints *
                                  static_cast<double>(std::min(in.tool_errors, in.tool_calls)) /
                                  static_cast<double>(in.tool_calls);
  // Growth at or below 1 costs nothing; growth 2.5 gives 7.5 points, and growth of 3 or more hits
  // the cap of 10.
  const double cost = std::clamp((in.cost_growth - 1.0) * kCostGrowthPoints, 0.0, kMaxCostPoints);
  return std::min(issues, kMaxIssuePoints) + std::min(stops, kMaxStopPoints) + errors + cost;
}

// Each point takes 0.02 off, so 20 points leave 0.6 and 50 or more leave 0.
double fraction_left(double points) {
  return std::clamp(1.0 - points * kDimensionPointScale, 0.0, 1.0);
}

}  // namespace

HealthScore health_score(const HealthInputs& in, std::string agent_id) {
  std::array<double, static_cast<std::size_t>(Dimension::Count)> points{};
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    const auto& weight = kCategoryDimensions[i];
    points[static_cast<std::size_t>(weight.first)] += in.category_points[i];
    // A category with two dimensions adds its full points to both rather than half to each;
    // one-dimension rows skip the second add so they are not counted twice.
    if (weight.second != weight.first) {
      points[static_cast<std::size_t>(weight.second)] += in.category_points[i];
    }
  }
  const auto at = [&points](Dimension d) {
    return fraction_left(points[static_cast<std::size_t>(d)]);
  };

  HealthScore score;
  score.agent_id = std::move(agent_id);
  score.overall = std::clamp(100.0 - points_off(in), 0.0, 100.0);
  auto& d = score.dimensions;
  d.token_efficiency = at(Dimension::Token);
  d.latency = at(Dimension::Latency);
  // The cost gauge is further scaled by the cost-growth penalty as a fraction of 100, so growth
  // alone can take at most a tenth off; growth 2.5 multiplies it by 0.925.
  d.cost =
      at(Dimension::Cost) *
      (1.0 - std::clamp((in.cost_growth - 1.0) * kCostGrowthPoints, 0.0, kMaxCostPoints) / 100.0);
  d.accuracy = at(Dimension::Accuracy);
  d.orchestration = at(Dimension::Orchestration);
  d.security = at(Dimension::Security);
  // Failed tool calls and refused or stopped work show an agent that cannot go on unaided.
  const double error_rate = in.tool_calls == 0
                                ? 0.0
                                : static_cast<double>(std::min(in.tool_errors, in.tool_calls)) /
                                      static_cast<double>(in.tool_calls);
  const double stopped =
      std::min(static_cast<double>(in.stops + in.denials) * kStopPoints, kMaxStopPoints) / 100.0;
  // Example: a reliability gauge of 0.8 with 1 error in 4 calls gives 0.6, and one stop takes 0.1
  // more, leaving 0.5; three or more stops and denials together take off 0.3.
  d.reliability = std::clamp(at(Dimension::Reliability) * (1.0 - error_rate) - stopped, 0.0, 1.0);
  d.context_quality = at(Dimension::Context);
  d.compliance = at(Dimension::Compliance);
  // A recent problem wins over an older one, so Improving means problems happened but none came
  // within the recent window.
  score.trend = in.recent_problem ? HealthTrend::Degrading
                : in.had_problems ? HealthTrend::Improving
                                  : HealthTrend::Stable;
  return score;
}

}  // namespace brask::core
