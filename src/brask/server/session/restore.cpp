#include "brask/server/session/restore.h"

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
  return items.empty() ? 0 : items.front().number - 1;
}

// Reads each item with `read`; a row that does not read is left out (and said).
template <typename T, typename Read>
std::vector<T> read_items(const std::vector<store::ListItem>& items, const std::string& id,
                          Read read) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& item : items) {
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

// The stop in force and the taint of a hook session, from what it was given and found: the
// latest since the latest resume, which lifts both.
void restore_hook_state(integrations::HookDecisions& hook,
                        const std::vector<harness::ChosenIntervention>& given,
                        const std::vector<kept::KeptIssue>& found) {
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
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto read = core::events_from_json(j, core::EventReadOptions{});
  if (!read || read->size() != 1) return std::nullopt;
  return std::make_shared<const core::AgentEvent>(std::move(read->front()));
}

}  // namespace

std::expected<Restored, store::OpenError> restore_sessions(
    const std::shared_ptr<store::Store>& store, SessionMap& sessions, Runner& runs) {
  auto kept = store->load();
  if (!kept) return std::unexpected(kept.error());
  Restored restored;
  const auto log = core::logger(core::kLogStore);
  for (auto& session : *kept) {
    const auto& row = session.row;
    auto record = SessionState::create(row.id, row.task, row.agent_type, row.preset);
    record.status = status_from_text(row.status).value_or(SessionStatus::Interrupted);
    if (auto created = core::parse_rfc3339(row.created_at)) record.created_at = *created;
    if (!row.completed_at.empty()) record.completed_at = core::parse_rfc3339(row.completed_at);
    if (!row.result.empty()) record.result = kept::result_from(row.result);

    const auto& lists = session.lists;
    const auto& events = lists[static_cast<std::size_t>(store::List::Events)];
    const auto& issues = lists[static_cast<std::size_t>(store::List::Issues)];
    const auto& chosen = lists[static_cast<std::size_t>(store::List::Interventions)];
    const auto& decisions = lists[static_cast<std::size_t>(store::List::Decisions)];
    record.events->apply(sessions.record_limits());
    // The running figures count what comes back, as they counted it when it came first.
    auto kept_events = read_items<core::SharedEvent>(events, row.id, event_from);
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
    record.events->restore(std::move(kept_events), dropped_before(events));
    record.issues->restore(std::move(kept_issues), dropped_before(issues));
    record.interventions->restore(
        given, dropped_before(chosen),
        read_items<harness::HookDecision>(decisions, row.id, kept::decision_from),
        dropped_before(decisions));

    const bool live = !is_finished(record.status);
    const auto spec = row.spec.empty() ? std::nullopt : spec_from(row.spec);
    if (spec) {
      if (live) {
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
        auto [sender, receiver] =
            async::make_bounded_channel<core::Intervention>(kInterventionCapacity);
        record.intervention_sender = std::move(sender);
        auto pipeline = harness::ExternalSession::make_pipeline(
            {.task = record.task, .agent_id = spec->agent_id, .signals = true, .root = "."});
        if (pipeline) {
          record.events->set_replaying(true);
          record.issues->set_replaying(true);
          record.interventions->set_replaying(true);
          harness::ExternalSession closed(std::move(*pipeline), spec->agent_id, record.task,
                                          {record.issues, record.interventions});
          (void)closed.close();
          record.events->set_replaying(false);
          record.issues->set_replaying(false);
          record.interventions->set_replaying(false);
          record.external = std::make_shared<ExternalRun>(std::move(closed), std::move(receiver),
                                                          runs.pool(), record);
          record.external->spec = *spec;
        }
      }
    } else if (live) {
      record.status = SessionStatus::Interrupted;
      record.completed_at = core::utc_now();
      ++restored.interrupted;
    }
    // Straight into the map: the store has these rows already; only a changed status is written.
    const bool changed = status_text(record.status) != row.status;
    auto id = record.id;
    auto keeper = std::make_shared<RecordKeeper>(store, id);
    record.events->keep_with(keeper);
    record.issues->keep_with(keeper);
    record.interventions->keep_with(keeper);
    if (changed) store->put_session(session_row(record));
    sessions.watch(record);
    sessions.try_emplace(std::move(id), std::move(record));
    ++restored.sessions;
  }
  sessions.keep_in(store);
  log->info("{} path={} sessions={} resumed={} interrupted={}", texts::kLogRestored,
            core::log_value(store->path()), restored.sessions, restored.resumed,
            restored.interrupted);
  return restored;
}

}  // namespace brask::server::session
