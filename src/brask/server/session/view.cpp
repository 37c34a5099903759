/*
 * Turns a session's record into the JSON answers the session routes send. Summary and detail
 * objects are built from a snapshot of the running figures; detail adds the event store's totals
 * and the budget. Issue and intervention lists are cut to the newest entries and carry kept and
 * dropped counts. A page of events is written as raw text in three pieces, so shared events need
 * not be rebuilt into one JSON document. figures_json is merged into summary_json, which
 * detail_json extends, so a key added to the figures appears in both answers.
 */
#include "brask/server/session/view.h"

#include <fmt/format.h>

#include "brask/core/event_json.h"
#include "brask/core/records_json.h"
#include "brask/integrations/claude_code_answer.h"
#include "brask/server/session/otlp_sessions.h"
#include "brask/server/texts.h"

namespace brask::server::session {
namespace {

using nlohmann::json;

// A missing cycle becomes JSON null rather than an absent key, so every item carries the same five
// members.
json intervention_json(const harness::ChosenIntervention& chosen) {
  return {{"at", core::format_rfc3339_z(chosen.at)},
          {"cycle", chosen.cycle ? json(*chosen.cycle) : json(nullptr)},
          {"source", harness::origin_name(chosen.origin)},
          {"intervention", core::intervention_to_json(chosen.intervention)},
          {"message", integrations::intervention_message(chosen.intervention)}};
}

// Times here use the Z-suffixed RFC 3339 form, as intervention times do, while the session's own
// times below use the offset form.
json decision_json(const harness::HookDecision& decision) {
  return {
      {"at", core::format_rfc3339_z(decision.at)}, {"hook_event_name", decision.hook_event_name},
      {"tool_name", decision.tool_name},           {"decision", decision.decision},
      {"decided_by", decision.decided_by},         {"reason", decision.reason}};
}

// Takes anything with a boolean test and a dereference, such as std::optional. An empty value
// becomes null, so unset limits still appear as keys.
json optional_json(const auto& value) {
  return value ? json(*value) : json(nullptr);
}

// What the session spent against its limits; a model the price table does not list counts by
// tokens only, and is named.
json budget_json(const harness::SessionBudget& budget) {
  // The figures are read once, so every member below comes from the same call.
  const auto figures = budget.figures();
  return {{"spent_usd", figures.usd},
          {"tokens", figures.tokens},
          {"model_calls", figures.calls},
          {"limit_usd", optional_json(figures.limits.usd)},
          {"limit_tokens", optional_json(figures.limits.tokens)},
          {"daily_limit_usd", optional_json(figures.daily_limit_usd)},
          {"daily_spent_usd", figures.daily_spent_usd},
          {"stopped", figures.stopped},
          {"unpriced_models", figures.unpriced_models}};
}

}  // namespace

// OTLP-fed sessions are checked first and report their own source whatever the external flag says.
// Only after that does the flag choose between the two texts.
std::string_view source_text(const SessionState& state) {
  if (is_otlp_session(state)) return kOtlpSource;
  return state.external ? texts::kSourceExternal : texts::kSourceMock;
}

// The snapshot is passed in rather than read from state.figures. The state supplies only the agent
// type that the health score is judged by.
nlohmann::json figures_json(const SessionState& state, const harness::FiguresSnapshot& figures) {
  json counts = {{"events", figures.events},
                 {"issues", figures.issues},
                 {"interventions", figures.interventions},
                 {"decisions", figures.decisions},
                 {"denials", figures.denials},
                 {"tool_calls", figures.tool_calls},
                 {"tool_errors", figures.tool_errors}};
  // last_activity is null when the snapshot has none.
  return {{"counts", std::move(counts)},
          {"tokens", figures.tokens},
          {"cost", figures.cost},
          {"last_activity", figures.last_activity
                                ? json(core::format_rfc3339_offset(*figures.last_activity))
                                : json(nullptr)},
          {"health_score", core::health_score_to_json(figures.health(state.agent_type))}};
}

nlohmann::json summary_json(const SessionState& state) {
  // completed_at and result start as null so the keys are always present. They are overwritten
  // below only when set.
  nlohmann::json out = {
      {"id", state.id},
      {"task", state.task},
      {"agent_type", state.agent_type},
      {"preset", state.preset},
      {"status", status_text(state.status)},
      {"created_at", core::format_rfc3339_offset(state.created_at)},
      {"completed_at", nullptr},
      {"result", nullptr},
      {"source", source_text(state)},
  };
  // update copies the figures' keys into the top level, replacing keys of the same name. None of
  // the keys above share a name with them, so both sets survive.
  out.update(figures_json(state, state.figures->snapshot()));
  if (state.completed_at) out["completed_at"] = core::format_rfc3339_offset(*state.completed_at);
  if (state.result) out["result"] = state.result->to_json();
  return out;
}

// The budget member appears only when the session has a budget; without one the key is absent, not
// null.
nlohmann::json detail_json(const SessionState& state) {
  auto out = summary_json(state);
  out["event_count"] = state.events->size();
  out["dropped_event_count"] = state.events->dropped();
  out["event_bytes"] = state.events->bytes();
  out["cut_text_count"] = state.events->cut_texts();
  if (state.budget) out["budget"] = budget_json(*state.budget);
  return out;
}

json issues_json(const SessionState& state, std::optional<std::size_t> limit) {
  // issue_count and dropped_issue_count come from the slice's counts, not from the length of the
  // list built here.
  const auto kept = state.issues->newest(limit);
  json issues = json::array();
  for (const auto& issue : kept.items) issues.push_back(core::issue_to_json(issue));
  return {{"session_id", state.id},
          {"issues", std::move(issues)},
          {"issue_count", kept.kept},
          {"dropped_issue_count", kept.dropped}};
}

EventsPage events_page(const SessionState& state, std::optional<std::uint64_t> after,
                       std::optional<std::size_t> limit) {
  // With after, the slice starts past that event number; without it, the newest events are taken.
  auto slice = after ? state.events->after(*after, limit) : state.events->newest(limit);
  EventsPage page;
  page.session_id = state.id;
  page.kept = slice.kept;
  page.dropped = slice.dropped;
  // The number of the slice's last event: a slice whose first event is 8 and which holds 3 items
  // gives 10.
  page.next_after = slice.first + slice.items.size() - 1;
  page.bytes = slice.bytes;
  page.events = std::move(slice.items);
  return page;
}

std::string events_page_head(const EventsPage& page) {
  // The keys go in ascending order to match the other answers. The doubled braces are fmt's escape
  // for a literal brace, and the events array is left open.
  return fmt::format(R"({{"dropped_event_count":{},"event_count":{},"events":[)", page.dropped,
                     page.kept);
}

std::optional<std::string> event_page_text(const core::AgentEvent& event) {
  auto text = core::event_to_json_text(event);
  // An event with no JSON text gives nullopt, so the caller leaves it out of the array.
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string events_page_tail(const EventsPage& page) {
  // Closes the array, then writes next_after and session_id in key order. The id goes through dump
  // so it is quoted and escaped, and replace turns invalid UTF-8 into replacement characters
  // instead of throwing.
  return fmt::format(R"(],"next_after":{},"session_id":{}}})", page.next_after,
                     json(page.session_id).dump(-1, ' ', false, json::error_handler_t::replace));
}

json interventions_json(const SessionState& state, std::optional<std::size_t> limit) {
  // Each list is cut by the same limit on its own, so either may hold up to limit items.
  const auto chosen = state.interventions->interventions(limit);
  const auto answered = state.interventions->decisions(limit);
  json interventions = json::array();
  for (const auto& item : chosen.items) interventions.push_back(intervention_json(item));
  json decisions = json::array();
  for (const auto& item : answered.items) decisions.push_back(decision_json(item));
  return {{"session_id", state.id},
          {"interventions", std::move(interventions)},
          {"intervention_count", chosen.kept},
          {"dropped_intervention_count", chosen.dropped},
          {"decisions", std::move(decisions)},
          {"decision_count", answered.kept},
          {"dropped_decision_count", answered.dropped}};
}

}  // namespace brask::server::session
