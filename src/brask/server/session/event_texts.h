#pragma once

#include <cstddef>

#include "brask/core/events.h"

// How much a recorded event weighs, and the cut of long texts in events that come from outside:
// what keeps one session's record within its byte budget.
namespace brask::server::session {

// The bytes an event holds: its texts (JSON arguments and payloads included) and a fixed share
// for the record itself. An estimate of its memory, not of its JSON text.
std::size_t event_bytes(const core::AgentEvent& event);

// Cuts each text of `event` (JSON arguments and payloads at any depth included) longer than
// `max_bytes` to at most that many bytes (on a character boundary) and marks it as cut with its
// whole size: "... (cut, 1048576 bytes in all)". Answers how many were cut. Object keys are left
// as they are.
std::size_t cut_long_texts(core::AgentEvent& event, std::size_t max_bytes);

}  // namespace brask::server::session
