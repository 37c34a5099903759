/*
 * Tracks forked and still-active agents from event kinds alone, never reading an event's contents.
 * Both observe paths run the static take under mutex_. observe_history updates a local copy of
 * counts_ and stores it once at the end, writing one record per history kind.
 */
#include "brask/observers/orch_watcher.h"

#include <limits>

namespace brask::observers {

void OrchWatcher::take(core::EventKind kind, Counts& counts, core::Observation& record) {
  switch (kind) {
    case core::EventKind::Completed:
    case core::EventKind::Failed:
      // Never below zero: more ends than forks is the usual case (the root agent was not forked).
      if (counts.active_agents != 0) --counts.active_agents;
      break;
    case core::EventKind::Forked:
      ++counts.total_forks;
      // active_agents is 32-bit and stops at its maximum instead of wrapping, while total_forks
      // keeps counting.
      if (counts.active_agents != std::numeric_limits<std::uint32_t>::max()) {
        ++counts.active_agents;
      }
      break;
    default:
      break;
  }
  record.set_count("active_agents", counts.active_agents)
      .set_count("total_forks", counts.total_forks);
}

std::optional<core::Observation> OrchWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(event.kind(), counts_, *record);
  return record;
}

void OrchWatcher::observe_history(const core::CycleHistory& history,
                                  std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  auto counts = counts_;
  // The loop runs over history.kinds only, so the events themselves are never touched here.
  for (const auto kind : history.kinds) take(kind, counts, out.emplace_back(kName));
  counts_ = counts;
}

}  // namespace brask::observers
