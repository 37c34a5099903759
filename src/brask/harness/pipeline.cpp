/*
 * Runs one session's detection pipeline. Fed events go to the event bus and, while broadcasting is
 * on, to an optional broadcaster. Each cycle runs every registered observer over the bus's whole
 * history, then the detectors over the resulting observations, then the strategies for each issue.
 * When a store is attached, every stage writes audit records. Builder methods, callable only on an
 * rvalue, attach the optional broadcaster, audit store, human gate and sinks. Each cycle appends a
 * summary to cycles_ and keeps its full record only in last_cycle_, whose vector storage the next
 * cycle reuses.
 */
#include "brask/harness/pipeline.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "brask/core/text_form.h"
#include "brask/core/time.h"

namespace brask::harness {
namespace {

// Audit source of an observation: the observer's name, an underscore, then its dimension.
constexpr std::string_view kObservationSourceFormat = "{}_{}";
constexpr std::string_view kAppliedSource = "intervention_applied";
// The gate only adds this marker to an extra audit record; the issue still goes on to the
// strategies as usual.
constexpr std::string_view kGateVerdict = "would_pause";

// The audit payload for one detected issue: its category name, its severity text and its
// confidence.
nlohmann::json detection_data(const core::DetectedIssue& issue) {
  return {{"category", core::category_name(issue.category)},
          {"severity", core::to_text(issue.severity)},
          {"confidence", issue.confidence}};
}

// Hands each fed event to an observer that takes events as they arrive.
class FeedListenerSubscriber final : public EventObserver {
 public:
  explicit FeedListenerSubscriber(std::shared_ptr<core::FeedListener> listener)
      : listener_(std::move(listener)) {}
  // Called by the bus on dispatch, so the listener sees each fed event once, in feed order.
  void on_event(const core::SharedEvent& event) override { listener_->on_feed(event); }

 private:
  std::shared_ptr<core::FeedListener> listener_;
};

// False only when the detector needs members of which no record of the cycle can hold one.
bool may_find(const core::Detector& detector, std::uint64_t keys_present) {
  const auto needed = detector.members_needed();
  if (needed.empty()) return true;
  return std::any_of(needed.begin(), needed.end(), [&](std::string_view key) {
    return (keys_present & core::Observation::key_summary_of(key)) != 0;
  });
}

}  // namespace

// The average is integer division, so durations of 10 and 11 µs give 10. No cycles leaves every
// field at 0.
PipelineStats summarize(std::span<const CycleSummary> cycles) {
  PipelineStats stats;
  std::uint64_t total_us = 0;
  for (const auto& cycle : cycles) {
    ++stats.cycles;
    stats.detections += cycle.issue_count;
    if (cycle.intervention) ++stats.interventions;
    total_us += cycle.duration_us;
  }
  if (stats.cycles != 0) stats.avg_cycle_us = total_us / stats.cycles;
  return stats;
}

Pipeline::Pipeline(std::shared_ptr<const PluginRegistry> registry, bool dry_run)
    : registry_(std::move(registry)), dry_run_(dry_run) {
  // Observers are checked once here; a listener is wrapped and subscribed for the pipeline's
  // lifetime.
  for (const auto& observer : registry_->observers()) {
    if (auto listener = std::dynamic_pointer_cast<core::FeedListener>(observer)) {
      bus_.subscribe(std::make_shared<FeedListenerSubscriber>(std::move(listener)));
    }
  }
}

// Moves the whole pipeline out, so the builders chain on a temporary without copying the bus or
// history.
Pipeline Pipeline::with_event_broadcaster(EventBroadcaster broadcaster) && {
  broadcaster_ = std::move(broadcaster);
  return std::move(*this);
}

Pipeline Pipeline::with_audit_store(core::AuditStorePtr store) && {
  audit_store_ = std::move(store);
  return std::move(*this);
}

Pipeline Pipeline::with_human_gate(HumanGatePolicy policy) && {
  human_gate_ = std::move(policy);
  return std::move(*this);
}

Pipeline Pipeline::with_issue_sink(IssueSinkPtr sink) && {
  issue_sink_ = std::move(sink);
  return std::move(*this);
}

Pipeline Pipeline::with_intervention_sink(InterventionSinkPtr sink) && {
  intervention_sink_ = std::move(sink);
  return std::move(*this);
}

// Bus subscribers, including feed listeners, see the event before it is broadcast.
void Pipeline::feed(const core::SharedEvent& event) {
  bus_.dispatch(event);
  // With no receiver the copy is dropped; the broadcast never waits.
  if (broadcaster_ && broadcasting_) broadcaster_->send(event);
}

void Pipeline::feed(const core::AgentEvent& event) {
  // Wraps a copy of the event so the bus history and the broadcaster can share it.
  feed(std::make_shared<const core::AgentEvent>(event));
}

std::vector<core::Intervention> Pipeline::cycle(std::string_view agent_id) {
  const auto start = core::monotonic_now();
  const auto cycle_id = core::Uuid::new_v4();
  std::vector<core::Intervention> interventions;
  PipelineCycle record;
  // The previous cycle's storage is reused, with room for as many records as it made plus what
  // the new events may add, reserved while empty so that no record is moved by a reallocation.
  const auto& observers = registry_->observers();
  const auto& history = bus_.history();
  // Upper bound: each observer may make one record per history event, for example 3 observers ×
  // 100 events = 300.
  std::size_t expected = observers.size() * history.size();
  if (last_cycle_) {
    record.observations = std::move(last_cycle_->observations);
    // If the history is shorter than at the last cycle, this gives 0 new events instead of
    // wrapping around.
    const auto added = history.size() - std::min(history.size(), last_history_size_);
    // With 250 records last time, 10 new events and 3 observers, this gives min(330, 250 + 30) =
    // 280.
    expected = std::min(expected, record.observations.size() + observers.size() * added);
    // clear keeps the reused capacity, so the reserve below allocates only when more is needed.
    record.observations.clear();
  }
  record.observations.reserve(expected);
  last_history_size_ = history.size();

  const core::CycleHistory shown{history, bus_.history_kinds()};
  // Which keys the cycle's records may hold, for leaving out detectors that would find nothing.
  std::uint64_t keys_present = 0;
  for (const auto& observer : observers) {
    // The index is taken before the observer appends, so made covers only this observer's records.
    const auto first = record.observations.size();
    observer->observe_history(shown, record.observations);
    const auto made = std::span(record.observations).subspan(first);
    if (audit_store_) {
      const auto source =
          fmt::format(kObservationSourceFormat, observer->name(), observer->dimension());
      for (const auto& observation : made) {
        audit(cycle_id, core::AuditKind::Observation, source, observation.to_json());
      }
    }
    // Accumulates the key bits that may_find tests against each detector's needs.
    for (const auto& observation : made) keys_present |= observation.key_summary();
  }

  for (const auto& detector : registry_->detectors()) {
    if (!may_find(*detector, keys_present)) continue;
    auto issues = detector->detect(agent_id, record.observations);
    if (audit_store_) {
      for (const auto& issue : issues) {
        // A gated issue is audited twice, once marked and once plain; without an audit store the
        // gate is not consulted at all.
        if (human_gate_ && human_gate_->matches(issue)) {
          auto data = detection_data(issue);
          data["human_gate"] = kGateVerdict;
          audit(cycle_id, core::AuditKind::Detection, std::string(detector->name()),
                std::move(data));
        }
        audit(cycle_id, core::AuditKind::Detection, std::string(detector->name()),
              detection_data(issue));
      }
    }
    record.issues.insert(record.issues.end(), std::make_move_iterator(issues.begin()),
                         std::make_move_iterator(issues.end()));
  }

  // Loops by index because the index of each decided issue is recorded in decided_issues.
  for (std::size_t index = 0; index < record.issues.size(); ++index) {
    const auto& issue = record.issues[index];
    // Strategies are asked in the registry's order; the first to return a result decides the
    // issue, and the break skips the rest.
    for (const auto& strategy : registry_->strategies()) {
      auto result = strategy->evaluate(issue);
      if (!result) continue;
      // A dry run still evaluates, audits and records the decision but returns no intervention, so
      // its summaries report no intervention.
      if (!dry_run_) interventions.push_back(result->intervention);
      if (audit_store_) {
        audit(cycle_id, core::AuditKind::Decision, std::string(strategy->name()),
              {{"detection", core::category_name(issue.category)},
               {"result", core::to_text(*result)},
               {"dry_run", dry_run_}});
      }
      record.strategy_results.push_back(std::move(*result));
      record.decided_issues.push_back(index);
      break;
    }
  }

  if (!interventions.empty()) {
    if (audit_store_) {
      audit(cycle_id, core::AuditKind::InterventionApplied, std::string(kAppliedSource),
            {{"intervention", core::to_text(interventions.back())}});
    }
    // Only the last chosen intervention is kept in the record and the summary, even when several
    // issues chose one.
    record.intervention = interventions.back();
  }

  const auto elapsed = core::monotonic_now() - start;
  record.duration_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  // The summary is pushed before the sinks run, so cycles_.size() is this cycle's 1-based number
  // (1 for the first).
  cycles_.push_back({record.intervention, record.issues.size(), record.duration_us});
  if (issue_sink_ && !record.issues.empty()) issue_sink_->on_issues(record.issues);
  if (intervention_sink_ && !interventions.empty()) {
    intervention_sink_->on_interventions(cycles_.size(), interventions);
  }
  // Replaces the previous full record; the next cycle takes its observation storage.
  last_cycle_ = std::move(record);
  return interventions;
}

// Audit events carry cycles_.size() as their cycle number, which is the count of finished cycles:
// 0 throughout the first cycle, unlike the sink's number.
void Pipeline::audit(const core::Uuid& cycle_id, core::AuditKind kind, std::string source,
                     nlohmann::json data) {
  core::AuditEvent event{core::Uuid::new_v4(), cycle_id,       kind,           std::move(source),
                         std::move(data),      cycles_.size(), core::utc_now()};
  // A failing store does not stop the cycle.
  (void)audit_store_->record(event);
}

}  // namespace brask::harness
