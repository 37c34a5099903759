/*
 * Counts test passes, test failures and lint findings seen in tool-call results, and reports the
 * pass rate and lint count. on_feed reads each event once as it arrives and keeps the reading, or
 * nothing for other events, in readings_. observe and observe_history look the reading up there
 * and read the content afresh only for events that were never fed. Both paths count into the same
 * totals through take under mutex_, so the figures build over every event shown.
 */
#include "brask/observers/accuracy_watcher.h"

#include "brask/observers/figures.h"

namespace brask::observers {

AccuracyWatcher::Reading AccuracyWatcher::read(std::string_view content) {
  // Case-sensitive on purpose: "FAILED" is how test runners shout a failure; each test stands
  // alone, so one result may count as a pass, a failure and a lint finding at once.
  constexpr auto npos = std::string_view::npos;
  // A pass needs both words anywhere in the content: "3 passed" alone is not a pass. "Error" with
  // a capital is not a lint finding.
  return {.pass = content.find("passed") != npos && content.find("test") != npos,
          .failure = content.find("FAILED") != npos,
          .lint = content.find("error") != npos || content.find("warning") != npos};
}

void AccuracyWatcher::on_feed(const core::SharedEvent& event) {
  const auto* end = event->get_if<core::event::ToolCallEnd>();
  // Non-tool-call events still get an empty entry, so the memo stays in arrival order for walk.
  readings_.keep(event, end != nullptr ? std::optional(read(end->result.content)) : std::nullopt);
}

void AccuracyWatcher::take(const Reading& reading, core::Observation& record) {
  if (reading.pass) ++test_passes_;
  if (reading.failure) ++test_failures_;
  if (reading.lint) ++lint_findings_;
  const auto passes = static_cast<double>(test_passes_);
  const auto failures = static_cast<double>(test_failures_);
  // With no passes or failures the rate is 1.0. Example: 3 passes and 1 failure give 0.75.
  record.set_number("test_pass_rate", figures::share(passes, passes + failures, 1.0))
      .set_count("lint_errors", lint_findings_);
}

std::optional<core::Observation> AccuracyWatcher::observe(const core::AgentEvent& event) {
  const auto* end = event.get_if<core::event::ToolCallEnd>();
  if (end == nullptr) return std::nullopt;
  // The memo's lock is taken and released here, before mutex_, keeping the lock order stated in
  // the header.
  const auto known = readings_.find(event);
  const auto reading = known ? *known : read(end->result.content);
  std::optional<core::Observation> record(std::in_place, kName);
  std::lock_guard lock(mutex_);
  take(reading, *record);
  return record;
}

void AccuracyWatcher::observe_history(const core::CycleHistory& history,
                                      std::vector<core::Observation>& out) {
  std::lock_guard lock(mutex_);
  // mutex_ is held first and walk takes the memo's lock inside it, the same order as in observe.
  readings_.walk(
      history, [](core::EventKind kind) { return kind == core::EventKind::ToolCallEnd; },
      [&](std::size_t, const core::AgentEvent& event, const Reading* known) {
        // walk visits only tool-call ends, so get_if cannot be null here; one record is made per
        // tool-call end.
        take(known != nullptr ? *known
                              : read(event.get_if<core::event::ToolCallEnd>()->result.content),
             out.emplace_back(kName));
      });
}

}  // namespace brask::observers
