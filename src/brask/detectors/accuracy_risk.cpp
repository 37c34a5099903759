/*
 * Flags a cycle in which the agent wrote code but nothing suggests a test ran. detect scans every
 * observation once and latches two flags: a write when "tool" equals "write", and a test when any
 * "content" contains one of the test markers as a substring. Only a write with no test anywhere in
 * the cycle yields an issue, built through make_issue with the single nudge strategy. Order does
 * not matter, so a test seen before the write still clears the cycle.
 */
#include "brask/detectors/accuracy_risk.h"

#include <algorithm>
#include <array>
#include <string>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects generated code without tests or verification";
constexpr std::array<std::string_view, 1> kStrategies{"nudge"};
constexpr std::string_view kWriteTool = "write";
// Markers are matched as plain substrings, so "test" alone already covers the other two and also
// matches any content merely containing those four letters.
constexpr std::array<std::string_view, 3> kTestMarkers{"test", "cargo test", "pytest"};
constexpr std::string_view kNoTestsRisk = "no_tests";
constexpr std::string_view kIssueDescription = "Code generated but no tests executed";
constexpr std::string_view kIssueDetails = "WriteFile without subsequent test execution";

bool mentions_test(std::string_view content) {
  return std::any_of(kTestMarkers.begin(), kTestMarkers.end(), [&](std::string_view marker) {
    return content.find(marker) != std::string_view::npos;
  });
}

constexpr std::array<std::string_view, 1> kNeeded{members::kTool};

}  // namespace

std::span<const std::string_view> AccuracyRiskDetector::members_needed() const {
  return kNeeded;
}

std::string_view AccuracyRiskDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> AccuracyRiskDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  bool wrote = false;
  bool tested = false;
  for (const auto& observation : observations) {
    // An absent "tool" compares unequal to kWriteTool, so observations without one never set
    // wrote.
    wrote = wrote || observation.get_string(members::kTool) == kWriteTool;
    const auto content = observation.get_string(members::kContent);
    tested = tested || (content && mentions_test(*content));
  }
  // An empty list returns nothing here, as does any cycle in which some content mentioned a test.
  if (!wrote || tested) return {};
  std::vector<core::DetectedIssue> issues;
  issues.push_back(
      make_issue(agent_id,
                 Finding{
                     .category = core::category::AccuracyRisk{{std::string(kNoTestsRisk)}},
                     .severity = core::Severity::Warning,
                     .confidence = 0.8,
                     .description = std::string(kIssueDescription),
                     .details = std::string(kIssueDetails),
                 },
                 kStrategies));
  return issues;
}

}  // namespace brask::detectors
