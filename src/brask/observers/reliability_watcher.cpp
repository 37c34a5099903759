/*
 * Keeps error and success counts from failed runs and tool-call ends, with the error rate cached
 * in Counts. Both observe paths call the static take under mutex_. observe_history does this
 * through observe_counting, which works on a local copy of counts_ and writes it back once.
 */
#include "brask/observers/reliability_watcher.h"

#include "brask/observers/figures.h"
#include "brask/observers/history_pass.h"

namespace brask::observers {

void ReliabilityWatcher::take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                              core::Observation& record) {
  // Only Failed and ToolCallEnd change the counts; any other kind leaves the cached rate as it is
  // and just writes it again.
  bool counted = true;
  if (kind == core::EventKind::Failed) {
    ++counts.errors;
  } else if (kind == core::EventKind::ToolCallEnd) {
    // A failed tool call adds to errors and a clean one to successes; this is the only kind whose
    // event is read.
    ++(event.get_if<core::event::ToolCallEnd>()->result.is_error ? counts.errors
                                                                 : counts.successes);
  } else {
    counted = false;
  }
  if (counted) {
    // The rate is errors over all counted operations: one failed run and three successful tool
    // calls give 1 / 4 = 0.25.
    const auto errors = static_cast<double>(counts.errors);
    counts.error_rate = figures::share(errors, errors + static_cast<double>(counts.successes), 0.0);
  }
  record.set_number("error_rate", counts.error_rate)
      .set_count("total_ops", counts.errors + counts.successes);
}

std::optional<core::Observation> ReliabilityWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(event.kind(), event, counts_, *record);
  return record;
}

void ReliabilityWatcher::observe_history(const core::CycleHistory& history,
                                         std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  observe_counting(history, kName, counts_, out, &take);
}

}  // namespace brask::observers
