/*
 * Counts matches of the personal-data patterns in completed outputs and reports a running total on
 * every event. on_feed searches each output once and keeps its count in matches_; observe and
 * observe_history reuse that count and search again only for outputs that were never fed. take
 * adds each count to pii_exposures_ under mutex_, which is taken before the memo's lock.
 */
#include "brask/observers/compliance_watcher.h"

namespace brask::observers {

std::optional<std::uint64_t> ComplianceWatcher::count(const core::AgentEvent& event) const {
  const auto* output = event.get_if<core::event::OutputComplete>();
  if (output == nullptr) return std::nullopt;
  return personal_data_.count_matches(output->content);
}

void ComplianceWatcher::on_feed(const core::SharedEvent& event) {
  matches_.keep(event, count(*event));
}

void ComplianceWatcher::take(std::uint64_t found, core::Observation& record) {
  pii_exposures_ += found;
  record.set_count("pii_exposures", pii_exposures_);
}

std::optional<core::Observation> ComplianceWatcher::observe(const core::AgentEvent& event) {
  std::uint64_t found = 0;
  if (event.kind() == core::EventKind::OutputComplete) {
    const auto known = matches_.find(event);
    // An output missing from the memo is searched now.
    found = known ? *known : count(event).value_or(0);
  }
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(found, *record);
  return record;
}

void ComplianceWatcher::observe_history(const core::CycleHistory& history,
                                        std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  std::size_t next = 0;  // the first event not answered yet
  matches_.walk(
      history, [](core::EventKind kind) { return kind == core::EventKind::OutputComplete; },
      [&](std::size_t index, const core::AgentEvent& event, const std::uint64_t* known) {
        // walk visits outputs only, so each skipped event before this one gets a record that adds
        // zero, giving one record per history event, in order.
        for (; next < index; ++next) take(0, out.emplace_back(kName));
        take(known != nullptr ? *known : count(event).value_or(0), out.emplace_back(kName));
        next = index + 1;
      });
  // Events after the last output get records too.
  for (; next < history.events.size(); ++next) take(0, out.emplace_back(kName));
}

}  // namespace brask::observers
