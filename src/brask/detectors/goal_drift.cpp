/*
 * Flags an agent whose latest output no longer starts like its task. detect reads "original_task"
 * from the first observation and "current_output" from the last. similarity scores the two with a
 * two-valued test rather than a graded one: 1.0 when their character-safe prefixes of up to 50
 * bytes are byte-equal, and 0.3 otherwise. An issue is raised when the threshold exceeds that
 * score.
 */
#include "brask/detectors/goal_drift.h"

#include <array>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/core/unicode.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects when agent diverges from original task";
constexpr std::array<std::string_view, 2> kStrategies{"nudge", "interject"};
constexpr std::size_t kPrefixBytes = 50;
constexpr double kSame = 1.0;
constexpr double kDifferent = 0.3;

double similarity(std::string_view task, std::string_view output) {
  // An empty task or output counts as different, even when both are empty.
  if (task.empty() || output.empty()) return kDifferent;
  // Each side is cut to at most 50 bytes, backed off to a character boundary, then compared
  // exactly. Texts shorter than 50 bytes must therefore match in full, so "fix bug" against "fix
  // bug now" scores 0.3.
  return core::utf8_prefix_bytes(task, kPrefixBytes) ==
                 core::utf8_prefix_bytes(output, kPrefixBytes)
             ? kSame
             : kDifferent;
}

constexpr std::array<std::string_view, 1> kNeeded{members::kOriginalTask};

}  // namespace

std::span<const std::string_view> GoalDriftDetector::members_needed() const {
  return kNeeded;
}

std::string_view GoalDriftDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> GoalDriftDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  if (observations.empty()) return {};
  // Members on the observations in between are ignored, and a missing task or output gives
  // nothing.
  const auto task = observations.front().get_string(members::kOriginalTask);
  const auto output = observations.back().get_string(members::kCurrentOutput);
  if (!task || !output) return {};

  const double sim = similarity(*task, *output);
  // With the default 0.4, only the 0.3 score reports. A threshold above 1.0 reports every cycle,
  // and one at or below 0.3 reports none. The negation also makes a NaN threshold report nothing.
  if (!(threshold_ > sim)) return {};
  std::vector<core::DetectedIssue> issues;
  issues.push_back(make_issue(
      agent_id,
      Finding{
          .category = core::category::GoalDrift{sim},
          .severity = core::Severity::Warning,
          .confidence = 1.0 - sim,
          .description = fmt::format("Agent drifted from goal (similarity: {:.0f}%)", sim * 100.0),
          .details = fmt::format("Task similarity dropped to {:.0f}%", sim * 100.0),
      },
      kStrategies));
  return issues;
}

}  // namespace brask::detectors
