/*
 * Counts distinct output openings: each completed output is cut to its first kPrefixChars
 * characters, and the distinct cuts are kept in prefixes_. Every event, of any kind, gets a record
 * with the current count. observe and observe_history both go through take under prefixes_mutex_.
 */
#include "brask/observers/diversity_watcher.h"

#include <cstdint>

#include "brask/core/unicode.h"

namespace brask::observers {

void DiversityWatcher::take(core::EventKind kind, const core::AgentEvent& event,
                            core::Observation& record) {
  if (kind == core::EventKind::OutputComplete) {
    const auto* output = event.get_if<core::event::OutputComplete>();
    // The cut is counted in characters, not bytes, so two outputs that differ only after their
    // first 100 characters count as one.
    const auto prefix = core::utf8_prefix_chars(output->content, kPrefixChars);
    // Looked up by view first: the history repeats every cycle, so the prefix is usually known.
    if (!prefixes_.contains(prefix)) prefixes_.emplace(prefix);
  }
  record.set_count("unique_approaches", prefixes_.size());
}

std::optional<core::Observation> DiversityWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(prefixes_mutex_);
  take(event.kind(), event, *record);
  return record;
}

void DiversityWatcher::observe_history(const core::CycleHistory& history,
                                       std::vector<core::Observation>& out) {
  std::lock_guard lock(prefixes_mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    take(history.kinds[i], *history.events[i], out.emplace_back(kName));
  }
}

}  // namespace brask::observers
