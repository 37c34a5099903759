#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/server/session/store.h"

// The JSON forms of a session record that the routes answer with (members sorted by key).
namespace brask::server::session {

// "mock" for a run of the built-in agent, "external" for a session fed its agent's own events.
std::string_view source_text(const SessionState& state);
// The session's running figures: "counts" (events, issues, interventions, decisions, denials,
// tool_calls, tool_errors), "tokens", "cost", "last_activity" and "health_score" (docs/health.md).
nlohmann::json figures_json(const SessionState& state, const harness::FiguresSnapshot& figures);
nlohmann::json summary_json(const SessionState& state);
nlohmann::json detail_json(const SessionState& state);

// The newest `limit` issues found (all kept ones without a limit), oldest first, with the counts
// of the issues kept and let go.
nlohmann::json issues_json(const SessionState& state, std::optional<std::size_t> limit);

// Some of a session's recorded events, oldest first, taken under the store's lock so that the
// answer is written without it: the events themselves are shared, not copied.
struct EventsPage {
  std::string session_id;
  std::vector<core::SharedEvent> events;
  std::size_t kept = 0;          // events the record keeps
  std::uint64_t dropped = 0;     // events it let go
  std::uint64_t next_after = 0;  // the number of the last event given: ask after it next
  std::size_t bytes = 0;         // the weight of the events given
};

// The newest `limit` recorded events (all kept ones without a limit); with `after`, the first
// `limit` of those numbered after it (events are numbered from 1 over the session's life).
EventsPage events_page(const SessionState& state, std::optional<std::uint64_t> after,
                       std::optional<std::size_t> limit);

// The page's answer as JSON text in three parts, its own members in ascending order like every
// other answer: the text before the events, each event in its stream form (as the live streams
// send it; one without a JSON form is left out, as the streams leave it out), and the text after
// them. Events are joined with commas.
std::string events_page_head(const EventsPage& page);
std::optional<std::string> event_page_text(const core::AgentEvent& event);
std::string events_page_tail(const EventsPage& page);

// The newest `limit` interventions the session was given and hook decisions it answered with
// (all kept ones without a limit), oldest first, with the counts of each list.
nlohmann::json interventions_json(const SessionState& state, std::optional<std::size_t> limit);

}  // namespace brask::server::session
