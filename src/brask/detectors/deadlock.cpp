/*
 * Finds mutual waits between agents within one cycle. detect first folds the observations into one
 * Wait per waiting agent, keeping the latest record for each. Observations missing the waiter,
 * target or duration are skipped. It then checks each waiter whose wait reached timeout_secs_ and
 * whose target's own latest wait points back at it, emitting one error per such waiter. A pair
 * where both sides waited long enough therefore yields two issues.
 */
#include "brask/detectors/deadlock.h"

#include <array>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "brask/core/detector_members.h"
#include "brask/detectors/issue_builder.h"

namespace brask::detectors {
namespace {

namespace members = core::members;

constexpr std::string_view kDescription = "Detects circular wait between agents";
constexpr std::array<std::string_view, 1> kStrategies{"reroute"};

// One agent's latest wait: who waits, on whom, and for how many whole seconds.
struct Wait {
  std::string_view waiter;
  std::string_view target;
  std::uint64_t secs = 0;
};

constexpr std::array<std::string_view, 1> kNeeded{members::kWaitingAgent};

}  // namespace

std::span<const std::string_view> DeadlockDetector::members_needed() const {
  return kNeeded;
}

std::string_view DeadlockDetector::description() const {
  return kDescription;
}

std::vector<core::DetectedIssue> DeadlockDetector::detect(
    std::string_view agent_id, std::span<const core::Observation> observations) {
  // Waiting agents in order of first appearance, for a stable issue order.
  std::vector<Wait> waits;
  std::unordered_map<std::string_view, std::size_t> by_waiter;
  for (const auto& observation : observations) {
    const auto waiter = observation.get_string(members::kWaitingAgent);
    const auto target = observation.get_string(members::kWaitingFor);
    const auto secs = observation.get_unsigned(members::kWaitDurationSecs);
    if (!waiter || !target || !secs) continue;
    // by_waiter maps an agent to its slot in waits. A repeated agent keeps its first slot but has
    // its wait replaced, so the order follows first appearance while the data follows the last
    // observation.
    auto [at, inserted] = by_waiter.try_emplace(*waiter, waits.size());
    if (inserted) {
      waits.push_back(Wait{*waiter, *target, *secs});
    } else {
      waits[at->second] = Wait{*waiter, *target, *secs};
    }
  }

  std::vector<core::DetectedIssue> issues;
  for (const auto& wait : waits) {
    // Only this side's duration is checked; the other side may have waited any time.
    if (wait.secs < timeout_secs_) continue;
    const auto other = by_waiter.find(wait.target);
    // The cycle closes only if the target is itself a waiter whose latest target is this waiter.
    // Example: with the default 60 s, A→B for 70 s and B→A for 30 s report A only. A self-wait A→A
    // finds itself and reports.
    if (other == by_waiter.end() || waits[other->second].target != wait.waiter) continue;
    issues.push_back(make_issue(agent_id,
                                Finding{
                                    .category = core::category::Deadlock{{std::string(wait.waiter),
                                                                          std::string(wait.target)},
                                                                         wait.secs},
                                    .severity = core::Severity::Error,
                                    .confidence = 1.0,
                                    .description = fmt::format("Deadlock: {}↔{} ({}s)", wait.waiter,
                                                               wait.target, wait.secs),
                                    .details = fmt::format("Circular wait {}s", wait.secs),
                                },
                                kStrategies));
  }
  return issues;
}

}  // namespace brask::detectors
