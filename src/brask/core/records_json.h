#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brask/core/records.h"

namespace brask::core {

// The JSON forms in which interventions and issues leave the harness (to an agent fed from
// outside, to API clients). Objects are value trees, so members come out sorted by key.

// The snake-case tag of an intervention ("circuit_break" for `CircuitBreak`).
std::string intervention_tag(const Intervention& intervention);

// The tags of the stopping interventions (is_stopping), for callers that know interventions by
// their JSON form: "pause", "circuit_break", "quarantine", "isolate".
std::span<const std::string_view> stopping_tags();

// {"type": tag, then the variant's fields under their own names}: enumerations by their names
// ("Microcompact", "FullSandbox", "Mild"), checkpoint ids as UUID text, absent optionals as null.
// For example {"type": "nudge", "message": "...", "reason": "..."} or {"type": "resume"}.
nlohmann::json intervention_to_json(const Intervention& intervention);

// {"id", "agent_id", "category" (its canonical name), "severity" ("Warning"), "confidence",
//  "description", "details", "suggested_strategies"}.
nlohmann::json issue_to_json(const DetectedIssue& issue);

}  // namespace brask::core
