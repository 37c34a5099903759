#pragma once

#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "brask/server/session/store.h"

// The JSON forms of a session record that the routes answer with (members sorted by key).
namespace brask::server::session {

nlohmann::json summary_json(const SessionState& state);
nlohmann::json detail_json(const SessionState& state);

// The newest `limit` issues found (all kept ones without a limit), oldest first, with the counts
// of the issues kept and let go.
nlohmann::json issues_json(const SessionState& state, std::optional<std::size_t> limit);

// The newest `limit` recorded events (all kept ones without a limit), oldest first, each in its
// stream form (as the live streams send it), with the counts of the events kept and let go; the
// answer's own members in ascending order, like every other answer.
nlohmann::ordered_json recorded_events_json(const SessionState& state,
                                            std::optional<std::size_t> limit);

// The newest `limit` interventions the session was given and hook decisions it answered with
// (all kept ones without a limit), oldest first, with the counts of each list.
nlohmann::json interventions_json(const SessionState& state, std::optional<std::size_t> limit);

}  // namespace brask::server::session
