/*
 * Mirrors a session record into the durable store. session_row builds the record's summary row.
 * RecordKeeper appends each event, issue, intervention and decision as text under the session id
 * and the item's number. keep_record_in attaches one keeper to all of a record's logs, writes the
 * row, and then writes out what the logs held before the keeper was attached.
 */
#include "brask/server/session/keeper.h"

#include "brask/core/event_json.h"
#include "brask/core/time.h"
#include "brask/server/session/external.h"
#include "brask/server/session/kept_forms.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kSourceMock = "mock";
inline constexpr std::string_view kSourceExternal = "external";
inline constexpr std::string_view kSourceHook = "hook";
}  // namespace texts

std::string source_of(const SessionState& record) {
  // A record with no external part is a mock. An external one that decides tool calls is a hook
  // session; any other external one is "external".
  if (!record.external) return std::string(texts::kSourceMock);
  return std::string(record.external->spec.decides_tool_calls ? texts::kSourceHook
                                                              : texts::kSourceExternal);
}

store::SessionRow session_row(const SessionState& record) {
  store::SessionRow row;
  row.id = record.id;
  row.source = source_of(record);
  row.task = record.task;
  row.agent_type = record.agent_type;
  row.preset = record.preset;
  row.status = status_text(record.status);
  row.created_at = core::format_rfc3339_z(record.created_at);
  // The completion time, result text and spec are filled only when the record has them; otherwise
  // those row fields keep their defaults.
  if (record.completed_at) row.completed_at = core::format_rfc3339_z(*record.completed_at);
  if (record.result) row.result = kept::result_text(*record.result);
  if (record.external) row.spec = spec_text(record.external->spec);
  return row;
}

void RecordKeeper::keep_event(std::uint64_t number, const core::AgentEvent& event) {
  auto text = core::event_to_json_text(event);
  // An event that has no JSON form is not in any answer either; nothing to keep.
  if (text) store_->append(store::List::Events, id_, number, std::move(*text));
}

void RecordKeeper::keep_issue(std::uint64_t number, const core::DetectedIssue& issue,
                              core::Timestamp found_at) {
  // The issue's text carries found_at, so it reads back with the time it was found.
  store_->append(store::List::Issues, id_, number, kept::issue_text(issue, found_at));
}

void RecordKeeper::keep_intervention(std::uint64_t number,
                                     const harness::ChosenIntervention& chosen) {
  store_->append(store::List::Interventions, id_, number, kept::intervention_text(chosen));
}

void RecordKeeper::keep_decision(std::uint64_t number, const harness::HookDecision& decision) {
  store_->append(store::List::Decisions, id_, number, kept::decision_text(decision));
}

void keep_record_in(const std::shared_ptr<store::Store>& store, SessionState& record) {
  // A single keeper is shared by all three logs, so every item goes under this record's id.
  auto keeper = std::make_shared<RecordKeeper>(store, record.id);
  record.events->keep_with(keeper);
  record.issues->keep_with(keeper);
  record.interventions->keep_with(keeper);
  // The row is written before any item of the session.
  store->put_session(session_row(record));
  // What the record took before it was admitted (the `started` event of a session fed from
  // outside), under the numbers it has.
  const auto events = record.events->newest();
  // Each item is written under its own log number: the slice's first number plus its position.
  // With first 7 and three events, the numbers are 7, 8 and 9.
  for (std::size_t k = 0; k < events.items.size(); ++k)
    keeper->keep_event(events.first + k, *events.items[k]);
  const auto issues = record.issues->newest();
  // Issues already held are all given one found_at: the time of this call.
  const auto now = core::utc_now();
  for (std::size_t k = 0; k < issues.items.size(); ++k)
    keeper->keep_issue(issues.first + k, issues.items[k], now);
  const auto interventions = record.interventions->interventions();
  for (std::size_t k = 0; k < interventions.items.size(); ++k)
    keeper->keep_intervention(interventions.first + k, interventions.items[k]);
  const auto decisions = record.interventions->decisions();
  for (std::size_t k = 0; k < decisions.items.size(); ++k)
    keeper->keep_decision(decisions.first + k, decisions.items[k]);
}

}  // namespace brask::server::session
