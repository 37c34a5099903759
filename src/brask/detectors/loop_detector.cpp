/*
 * Reports repeated tool use within a cycle, from two sources. detect first counts "tool_name"
 * values per tool, in order of first appearance. It then emits one critical issue for each
 * observation carrying members::kLoopGoesOn, a loop already signalled and continuing, with its
 * members::kLoopRepeats count. After those come one issue for each tool whose count reached
 * threshold_. Signalled issues therefore always precede counted ones, and the same tool can appear
 * in both.
 */
#include "brask/detectors/loop_detector.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription =
    "Detects when an agent calls the same tool repeatedly without progress";
constexpr std::array<std::string_view, 3> kStrategies{"nudge", "interject", "replace"};

// A loop the agent was told of and goes on with (written by the signals): a stop is due.
constexpr std::string_view kGoesOnDescription =
    "'{}' repeated {} times with the same results after the harness said so — loop goes on";
// Like the description, this goes through fmt::runtime, so its placeholder is checked only when
// formatted; it takes the round count.
constexpr std::string_view kGoesOnDetails = "Loop goes on: round {} after being told";
// A continuing loop offers only a circuit break, unlike the three strategies of a counted loop.
constexpr std::array<std::string_view, 1> kGoesOnStrategies{"circuit_break"};

constexpr std::array<std::string_view, 2> kNeeded{members::kToolName, members::kLoopGoesOn};

}  // namespace

std::span<const std::string_view> LoopDetector::members_needed() const {
  return kNeeded;
}

std::string_view LoopDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> LoopDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  // Tools in order of first appearance, so the issues come out in a stable order.
  std::vector<std::pair<std::string_view, std::uint32_t>> counts;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& observation : observations) {
    const auto tool = observation.get_string(members::kToolName);
    if (!tool) continue;
    // try_emplace hands out the next vector slot only for a new tool; a known tool keeps its slot,
    // so the increment always lands on that tool's pair.
    auto [at, inserted] = index.try_emplace(*tool, counts.size());
    if (inserted) counts.emplace_back(*tool, 0);
    ++counts[at->second].second;
  }

  std::vector<core::DetectedIssue> issues;
  for (const auto& observation : observations) {
    const auto loop = observation.get_string(members::kLoopGoesOn);
    if (!loop) continue;
    // A missing repeat count becomes 0, and a value above UINT32_MAX is clamped so it fits the
    // 32-bit rounds.
    const auto rounds = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        observation.get_unsigned(members::kLoopRepeats).value_or(0), UINT32_MAX));
    issues.push_back(
        make_issue(agent_id,
                   Finding{
                       .category = core::category::Loop{std::string(*loop), rounds, rounds},
                       .severity = core::Severity::Critical,
                       .confidence = 1.0,
                       .description = fmt::format(fmt::runtime(kGoesOnDescription), *loop, rounds),
                       .details = fmt::format(fmt::runtime(kGoesOnDetails), rounds),
                   },
                   kGoesOnStrategies));
  }
  for (const auto& [tool, count] : counts) {
    // With the default threshold 4, a tool called 4 to 7 times is a warning and 8 or more times an
    // error. A threshold of 0 reports every seen tool as an error.
    if (count < threshold_) continue;
    // Widened so a huge threshold setting cannot wrap.
    const bool severe = std::uint64_t{count} >= 2 * std::uint64_t{threshold_};
    issues.push_back(make_issue(
        agent_id,
        Finding{
            .category = core::category::Loop{std::string(tool), count, count},
            .severity = severe ? core::Severity::Error : core::Severity::Warning,
            .confidence = ratio_confidence(count, threshold_),
            .description = fmt::format("Agent called '{}' {} times in {} turns — possible loop",
                                       tool, count, window_),
            .details =
                fmt::format("Tool '{}' called {} times, threshold={}", tool, count, threshold_),
        },
        kStrategies));
  }
  return issues;
}

}  // namespace brask::detectors
