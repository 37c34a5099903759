/*
 * Flags a cost spike on the latest turn. detect collects the "cost_per_turn" numbers through
 * number_series and takes the mean of the first five as a baseline. It compares the last value
 * against baseline times spike_multiplier_. At most one issue results; it becomes an error once
 * the ratio passes a fixed 5×, and its confidence relates the excess over the baseline to the
 * multiplier.
 */
#include "brask/detectors/cost_anomaly.h"

#include <array>
#include <numeric>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"
#include "brask/detectors/series.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects cost spikes vs historical baseline";
constexpr std::array<std::string_view, 2> kStrategies{"degrade", "escalate"};
constexpr std::size_t kBaselineTurns = 5;
// Fixed, whatever the multiplier.
constexpr double kSevereRatio = 5.0;

constexpr std::array<std::string_view, 1> kNeeded{members::kCostPerTurn};

}  // namespace

std::span<const std::string_view> CostAnomalyDetector::members_needed() const {
  return kNeeded;
}

std::string_view CostAnomalyDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> CostAnomalyDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  const auto costs = number_series(observations, members::kCostPerTurn);
  // Fewer than five costs means there is no baseline yet. With exactly five, the latest cost is
  // also part of the baseline.
  if (costs.size() < kBaselineTurns) return {};
  const double baseline =
      std::accumulate(costs.begin(), costs.begin() + kBaselineTurns, 0.0) / kBaselineTurns;
  const double latest = costs.back();
  // Written as a negation so that a zero, negative or NaN baseline returns nothing before the
  // division below.
  if (!(baseline > 0.0 && latest > baseline * spike_multiplier_)) return {};

  // Example: costs 1,1,1,1,1,5 give baseline 1.0; 5 > 3.0 reports with ratio 5.0, which stays a
  // warning because 5 is not above 5.
  const double ratio = latest / baseline;
  std::vector<core::DetectedIssue> issues;
  issues.push_back(make_issue(
      agent_id,
      Finding{
          .category = core::category::CostAnomaly{baseline, latest, ratio},
          .severity = ratio > kSevereRatio ? core::Severity::Error : core::Severity::Warning,
          .confidence = ratio_confidence(ratio - 1.0, spike_multiplier_),
          .description = fmt::format("Cost spike: ${:.4f} vs avg ${:.4f}", latest, baseline),
          .details = fmt::format("Cost {:.1f}x baseline", ratio),
      },
      kStrategies));
  return issues;
}

}  // namespace brask::detectors
