/*
 * Rebuilds in-memory session records from stored rows and their four numbered lists: events,
 * issues, interventions and decisions. kept_record decodes each list, counts events and issues
 * into the running figures, and restores the logs with their dropped counts. It then chooses the
 * external part: a resumed run, an answer-only one, or none, in which case a live session is
 * marked Interrupted. restore_sessions applies this to the whole store. read_kept_items and
 * append_kept_items carry later deltas, skipping items whose number the record already covers.
 */
#include "brask/server/session/restore.h"

#include <span>
#include <utility>

#include "brask/core/event_json.h"
#include "brask/core/log.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/server/session/external.h"
#include "brask/server/session/keeper.h"
#include "brask/server/session/kept_forms.h"

namespace brask::server::session {
namespace texts {
inline constexpr std::string_view kLogRestored = "Sessions restored from the store";
inline constexpr std::string_view kLogUnreadable = "Store row does not read: left out";
inline constexpr std::string_view kLogNotResumed = "Session fed from outside not resumed";
}  // namespace texts

namespace {

// The dropped count of a list whose first kept item has `number`.
std::uint64_t dropped_before(const std::vector<store::ListItem>& items) {
  // Item numbers start at 1, so a list whose first kept item is number 5 had 4 dropped before it;
  // an empty list counts none.
  return items.empty() ? 0 : items.front().number - 1;
}

// Reads each item with `read`; a row that does not read is left out (and said).
template <typename T, typename Read>
std::vector<T> read_items(std::span<const store::ListItem> items, const std::string& id,
                          Read read) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    // Rows that fail to decode are logged and skipped, so the result can be shorter than the
    // input.
    if (auto value = read(item.body)) {
      out.push_back(std::move(*value));
    } else {
      core::logger(core::kLogStore)
          ->warn("{} session_id={} number={}", texts::kLogUnreadable, core::log_value(id),
                 item.number);
    }
  }
  return out;
}

// As read_items, each item with its number.
template <typename T, typename Read>
std::vector<std::pair<std::uint64_t, T>> read_numbered(const std::vector<store::ListItem>& items,
                                                       const std::string& id, Read read) {
  std::vector<std::pair<std::uint64_t, T>> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    // Each item is passed alone so read_items' logging is reused; each call yields zero or one
    // value.
    for (auto& value : read_items<T>(std::span(&item, 1), id, read))
      out.emplace_back(item.number, std::move(value));
  }
  return out;
}

// The stop in force and the taint of a hook session, from what it was given and found: the
// latest since the latest resume, which lifts both.
void restore_hook_state(integrations::HookDecisions& hook,
                        const std::vector<harness::ChosenIntervention>& given,
                        const std::vector<kept::KeptIssue>& found) {
  // The last Resume in the list wins; with none, every stop and every taint below counts.
  std::optional<core::Timestamp> resumed;
  for (const auto& chosen : given) {
    if (std::holds_alternative<core::intervention::Resume>(chosen.intervention))
      resumed = chosen.at;
  }
  const auto after_resume = [&](core::Timestamp at) { return !resumed || at > *resumed; };
  std::optional<std::string> held_stop;
  for (const auto& chosen : given) {
    if (after_resume(chosen.at) &&
        integrations::intervention_weight(chosen.intervention) == integrations::Weight::Stop) {
      // Each later stop overwrites an earlier one, so the last stop given after the resume is the
      // one held.
      held_stop = integrations::intervention_message(chosen.intervention);
    }
  }
  std::optional<std::string> taint;
  for (const auto& kept : found) {
    if (std::holds_alternative<core::category::PromptInjection>(kept.issue.category) &&
        (!kept.found_at || after_resume(*kept.found_at))) {
      taint = kept.issue.description;
    }
  }
  hook.restore(std::move(held_stop), std::move(taint));
}

std::optional<core::SharedEvent> event_from(std::string_view text) {
  // Parsing without exceptions; bad JSON, or text that reads as anything other than exactly one
  // event, gives nullopt.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto read = core::events_from_json(j, core::EventReadOptions{});
  if (!read || read->size() != 1) return std::nullopt;
  return std::make_shared<const core::AgentEvent>(std::move(read->front()));
}

// A fresh record of `row`, with its row's status, times and result.
SessionState record_of(const store::SessionRow& row) {
  auto record = SessionState::create(row.id, row.task, row.agent_type, row.preset);
  take_row(record, row);
  return record;
}

// The external part of a session that is not fed here (finished, or driven by another server):
// it answers as one, refuses feeds as ended, and is made again when it is to be fed here.
void answer_only(SessionState& record, Runner& runs, const ExternalSpec& spec) {
  // A fresh intervention channel; its receiving end goes to the answer-only run below.
  auto [sender, receiver] = async::make_bounded_channel<core::Intervention>(kInterventionCapacity);
  record.intervention_sender = std::move(sender);
  auto pipeline = harness::ExternalSession::make_pipeline(
      {.task = record.task, .agent_id = spec.agent_id, .signals = true, .root = "."});
  if (!pipeline) return;
  // The logs are set replaying only while the pipeline's session is closed, and are switched back
  // before the external part is attached.
  record.events->set_replaying(true);
  record.issues->set_replaying(true);
  record.interventions->set_replaying(true);
  harness::ExternalSession closed(std::move(*pipeline), spec.agent_id, record.task,
                                  {record.issues, record.interventions});
  (void)closed.close();
  record.events->set_replaying(false);
  record.issues->set_replaying(false);
  record.interventions->set_replaying(false);
  record.external =
      std::make_shared<ExternalRun>(std::move(closed), std::move(receiver), runs.pool(), record);
  record.external->spec = spec;
}

}  // namespace

void take_row(SessionState& record, const store::SessionRow& row) {
  // A status text that does not parse restores as Interrupted.
  record.status = status_from_text(row.status).value_or(SessionStatus::Interrupted);
  if (auto created = core::parse_rfc3339(row.created_at)) record.created_at = *created;
  // An empty or unparsable completion time both leave completed_at unset.
  record.completed_at =
      row.completed_at.empty() ? std::nullopt : core::parse_rfc3339(row.completed_at);
  if (!row.result.empty()) record.result = kept::result_from(row.result);
}

SessionState kept_record(const store::KeptSession& session, const RecordLimits& limits,
                         Runner& runs, KeptAs as, Restored& restored, const SessionState* before) {
  const auto log = core::logger(core::kLogStore);
  const auto& row = session.row;
  auto record = record_of(row);
  // Reusing the earlier record's broadcaster keeps its live subscribers receiving from the rebuilt
  // record.
  if (before != nullptr) record.event_sender = before->event_sender;
  const auto& lists = session.lists;
  const auto& events = lists[static_cast<std::size_t>(store::List::Events)];
  const auto& issues = lists[static_cast<std::size_t>(store::List::Issues)];
  const auto& chosen = lists[static_cast<std::size_t>(store::List::Interventions)];
  const auto& decisions = lists[static_cast<std::size_t>(store::List::Decisions)];
  // Limits are applied before any event is restored into the log.
  record.events->apply(limits);
  // The running figures count what comes back, as they counted it when it came first.
  auto kept_events = read_items<core::SharedEvent>(events, row.id, event_from);
  // The figures take every decoded event, including ones the restored log may later drop by its
  // limits.
  for (const auto& event : kept_events) record.figures->take_event(*event);
  // An issue kept without its time counts at the newest event's, the latest it can have been.
  const auto newest_event =
      kept_events.empty() ? record.created_at : kept_events.back()->timestamp();
  auto found = read_items<kept::KeptIssue>(issues, row.id, kept::issue_from);
  std::vector<core::DetectedIssue> kept_issues;
  for (const auto& kept : found) {
    record.figures->take_issues(std::span(&kept.issue, 1), kept.found_at.value_or(newest_event));
    kept_issues.push_back(kept.issue);
  }
  auto given = read_items<harness::ChosenIntervention>(chosen, row.id, kept::intervention_from);
  // Events are restored only after figures and issue times have used them, since the vector is
  // moved here.
  record.events->restore(std::move(kept_events), dropped_before(events));
  record.issues->restore(std::move(kept_issues), dropped_before(issues));
  record.interventions->restore(
      given, dropped_before(chosen),
      read_items<harness::HookDecision>(decisions, row.id, kept::decision_from),
      dropped_before(decisions));

  const bool live = !is_finished(record.status);
  // An empty or unreadable spec means the session was not fed from outside and gets no external
  // part.
  const auto spec = row.spec.empty() ? std::nullopt : spec_from(row.spec);
  if (as == KeptAs::Followed) {
    if (spec) answer_only(record, runs, *spec);
  } else if (spec) {
    if (live) {
      // Only a successful resume rebuilds the hook's stop and taint; a failed one logs and leaves
      // the session Interrupted with completed_at set to now.
      if (auto resumed = resume_external_run(record, runs, *spec)) {
        restore_hook_state(record.external->hook, given, found);
        ++restored.resumed;
      } else {
        log->warn("{} session_id={} error={}", texts::kLogNotResumed, core::log_value(row.id),
                  core::log_value(resumed.error().message()));
        record.status = SessionStatus::Interrupted;
        record.completed_at = core::utc_now();
      }
    } else {
      // A finished session fed from outside still answers as one (its feeds are refused as
      // ended); its run is rebuilt only when a hook session that ended idle starts again.
      answer_only(record, runs, *spec);
    }
  } else if (live) {
    // A live session with no external spec has nothing to resume it, so it is marked Interrupted
    // and counted.
    record.status = SessionStatus::Interrupted;
    record.completed_at = core::utc_now();
    ++restored.interrupted;
  }
  return record;
}

void keep_kept_record(const std::shared_ptr<store::Store>& store, SessionState& record) {
  // One keeper is shared by all three logs of the record.
  auto keeper = std::make_shared<RecordKeeper>(store, record.id);
  record.events->keep_with(keeper);
  record.issues->keep_with(keeper);
  record.interventions->keep_with(keeper);
}

store::ListEnds list_ends(const SessionState& record) {
  // Each end is dropped plus kept: 3 dropped and 7 kept gives 10, so the next new item is number
  // 11.
  const auto interventions = record.interventions->interventions(0);
  const auto decisions = record.interventions->decisions(0);
  return {record.events->dropped() + record.events->size(),
          record.issues->dropped() + record.issues->size(),
          interventions.dropped + interventions.kept, decisions.dropped + decisions.kept};
}

KeptItems read_kept_items(const store::KeptSession& delta) {
  const auto& id = delta.row.id;
  const auto list = [&delta](store::List which) -> const std::vector<store::ListItem>& {
    return delta.lists[static_cast<std::size_t>(which)];
  };
  KeptItems items;
  items.row = delta.row;
  items.events = read_numbered<core::SharedEvent>(list(store::List::Events), id, event_from);
  items.issues = read_numbered<kept::KeptIssue>(list(store::List::Issues), id, kept::issue_from);
  items.interventions = read_numbered<harness::ChosenIntervention>(list(store::List::Interventions),
                                                                   id, kept::intervention_from);
  items.decisions =
      read_numbered<harness::HookDecision>(list(store::List::Decisions), id, kept::decision_from);
  return items;
}

void append_kept_items(const SessionState& record, const KeptItems& items) {
  const auto ends = list_ends(record);
  const auto after = [&ends](store::List list) { return ends[static_cast<std::size_t>(list)]; };
  for (const auto& [number, event] : items.events) {
    // Items at or below the record's end are already held; skipping them makes a repeated delta
    // add nothing.
    if (number <= after(store::List::Events)) continue;
    record.events->record(event);
    // A new event is both recorded in the log and sent to the record's live subscribers.
    record.event_sender.send(event);
  }
  for (const auto& [number, kept] : items.issues) {
    if (number > after(store::List::Issues))
      record.issues->take_kept(kept.issue, kept.found_at.value_or(core::utc_now()));
  }
  for (const auto& [number, chosen] : items.interventions) {
    if (number <= after(store::List::Interventions)) continue;
    record.interventions->take_kept(chosen);
    // Sent through the API (a pause, a resume): pushed to this server's WebSocket subscribers too,
    // as the server that took it pushed it to its own.
    if (chosen.origin == harness::InterventionOrigin::Api && record.external)
      record.external->pushed.send(chosen.intervention);
  }
  for (const auto& [number, decision] : items.decisions) {
    if (number > after(store::List::Decisions)) record.interventions->take_kept(decision);
  }
}

bool row_changed(const SessionState& record, const store::SessionRow& row) {
  // A mismatch when the record's completion time is present but the row's is empty, or the other
  // way round.
  return status_text(record.status) != row.status ||
         record.completed_at.has_value() == row.completed_at.empty();
}

std::expected<Restored, store::OpenError> restore_sessions(
    const std::shared_ptr<store::Store>& store, SessionMap& sessions, Runner& runs, KeptAs as) {
  auto kept = store->load();
  // A store that does not load returns its error before any record is added to the map.
  if (!kept) return std::unexpected(kept.error());
  Restored restored;
  for (auto& session : *kept) {
    auto record = kept_record(session, sessions.record_limits(), runs, as, restored);
    // Straight into the map: the store has these rows already; only a changed status is written.
    if (as == KeptAs::Driven) {
      keep_kept_record(store, record);
      if (status_text(record.status) != session.row.status) store->put_session(session_row(record));
    }
    // Watched before insertion; try_emplace keeps an existing record under the same id and
    // discards the new one.
    sessions.watch(record);
    auto id = record.id;
    sessions.try_emplace(std::move(id), std::move(record));
    ++restored.sessions;
  }
  // Called only after the loop, once every restored record is already in the map.
  sessions.keep_in(store);
  core::logger(core::kLogStore)
      ->info("{} path={} sessions={} resumed={} interrupted={}", texts::kLogRestored,
             core::log_value(store->path()), restored.sessions, restored.resumed,
             restored.interrupted);
  return restored;
}

}  // namespace brask::server::session
