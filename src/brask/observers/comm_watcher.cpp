/*
 * Counts messages sent between agents, in total and per sender, and reports the total and the
 * number of distinct senders on every event. observe and observe_history both go through take
 * under mutex_, so the counts build across every call.
 */
#include "brask/observers/comm_watcher.h"

namespace brask::observers {

void CommWatcher::take(core::EventKind kind, const core::AgentEvent& event,
                       core::Observation& record) {
  if (kind == core::EventKind::MessageSent) {
    const auto* sent = event.get_if<core::event::MessageSent>();
    // Looked up by view first: the history repeats every cycle, so the sender is usually known.
    auto known = sent_by_sender_.find(std::string_view(sent->from));
    // The sender's name is copied into the map only on its first message; later messages increment
    // the existing entry.
    if (known == sent_by_sender_.end()) known = sent_by_sender_.emplace(sent->from, 0).first;
    ++known->second;
    ++total_messages_;
  }
  // Every event, of any kind, gets a record carrying the current figures.
  record.set_count("total_messages", total_messages_)
      .set_count("participants", sent_by_sender_.size());
}

std::optional<core::Observation> CommWatcher::observe(const core::AgentEvent& event) {
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(event.kind(), event, *record);
  return record;
}

void CommWatcher::observe_history(const core::CycleHistory& history,
                                  std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    take(history.kinds[i], *history.events[i], out.emplace_back(kName));
  }
}

}  // namespace brask::observers
