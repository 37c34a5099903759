#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brask/core/records.h"
#include "brask/harness/runtime.h"
#include "brask/harness/session_logs.h"

// How a session record's items are written in the durable store, and read back: a form of the
// store's own (JSON text), with every field, so that an item read back equals the one written.
// Not an API form: the routes answer from the items as they always have.
namespace brask::server::session::kept {

// An issue as kept: with the time it was found (an issue kept before times were: none).
struct KeptIssue {
  core::DetectedIssue issue;
  std::optional<core::Timestamp> found_at;
};
std::string issue_text(const core::DetectedIssue& issue, core::Timestamp found_at);
std::optional<KeptIssue> issue_from(std::string_view text);

std::string intervention_text(const harness::ChosenIntervention& chosen);
std::optional<harness::ChosenIntervention> intervention_from(std::string_view text);

std::string decision_text(const harness::HookDecision& decision);
std::optional<harness::HookDecision> decision_from(std::string_view text);

std::string result_text(const harness::HarnessResult& result);
std::optional<harness::HarnessResult> result_from(std::string_view text);

}  // namespace brask::server::session::kept
