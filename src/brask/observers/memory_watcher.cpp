/*
 * Counts memory activity from events and writes the running figures into one record per event.
 * Both observe and observe_history call the static take under mutex_. The history pass goes
 * through observe_counting, which works on a local copy of counts_ and stores it back once at the
 * end.
 */
#include "brask/observers/memory_watcher.h"

#include "brask/observers/figures.h"
#include "brask/observers/history_pass.h"

namespace brask::observers {

// Tool-call starts and thinking starts both count as retrievals, but only a tool call's end that
// is not an error counts as a hit, so thinking lowers the hit rate. For example, two tool starts,
// one thinking start and two clean ends give 2 hits of 3 retrievals.
void MemoryWatcher::take(core::EventKind kind, const core::AgentEvent& event, Counts& counts,
                         core::Observation& record) {
  switch (kind) {
    case core::EventKind::ToolCallStart:
    case core::EventKind::ThinkingStart:
      ++counts.retrievals;
      break;
    case core::EventKind::ToolCallEnd:
      if (!event.get_if<core::event::ToolCallEnd>()->result.is_error) ++counts.hits;
      break;
    case core::EventKind::OutputComplete:
      ++counts.stores;
      break;
    default:
      break;
  }
  // Growth is stores times kKbPerStore, so three stored outputs give 12.
  record
      .set_number("hit_rate", figures::share(static_cast<double>(counts.hits),
                                             static_cast<double>(counts.retrievals), 0.0))
      .set_count("retrievals", counts.retrievals)
      .set_count("hits", counts.hits)
      .set_count("stored", counts.stores)
      .set_number("growth_rate_kb_hr",
                  static_cast<double>(figures::saturating_mul(counts.stores, kKbPerStore)));
}

// Returns a record for every event, including kinds take does not count; those records repeat the
// figures unchanged.
std::optional<core::Observation> MemoryWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(event.kind(), event, counts_, *record);
  return record;
}

void MemoryWatcher::observe_history(const core::CycleHistory& history,
                                    std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  observe_counting(history, kName, counts_, out, &take);
}

}  // namespace brask::observers
