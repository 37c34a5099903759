/*
 * Turns each compliance gap recorded on an observation into a critical issue. detect walks the
 * observations in order, and for every one carrying a "compliance_gap" string it emits one issue
 * whose category, description and details all quote that string. Nothing is merged, so the same
 * gap recorded twice yields two issues.
 */
#include "brask/detectors/compliance_gap.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects skipped human gates, audit gaps, PII exposure";
// Passed to make_issue in this order for every gap issue.
constexpr std::array<std::string_view, 3> kStrategies{"circuit_break", "pause", "quarantine"};

constexpr std::array<std::string_view, 1> kNeeded{members::kComplianceGap};

}  // namespace

std::span<const std::string_view> ComplianceGapDetector::members_needed() const {
  return kNeeded;
}

std::string_view ComplianceGapDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> ComplianceGapDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  std::vector<core::DetectedIssue> issues;
  for (const auto& observation : observations) {
    const auto gap = observation.get_string(members::kComplianceGap);
    // Observations without a gap are skipped.
    if (!gap) continue;
    // Severity and confidence are fixed, so only the gap text differs between issues.
    issues.push_back(make_issue(agent_id,
                                Finding{
                                    .category = core::category::ComplianceGap{std::string(*gap)},
                                    .severity = core::Severity::Critical,
                                    .confidence = 1.0,
                                    .description = fmt::format("Compliance gap: {}", *gap),
                                    .details = fmt::format("Gap detected: {}", *gap),
                                },
                                kStrategies));
  }
  return issues;
}

}  // namespace brask::detectors
