#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brask/core/events.h"
#include "brask/otlp/conventions.h"
#include "brask/otlp/spans.h"

// Spans to agent events, by the table in conventions.h.
namespace brask::otlp {

using conventions::SpanRole;

// The first rule of the table that the span's attributes meet; Other when none does.
SpanRole role_of(const Span& span);

// The session key the span names itself (conversation or session id), if any.
std::optional<std::string> named_session_key(const Span& span);

// The agent name the span carries, if any.
std::optional<std::string> agent_name_of(const Span& span);

// The resource's service name, if any.
std::optional<std::string> service_name_of(const Attributes& resource);

// A span's events for agent `agent_id`, appended to `out`:
// - a tool span: tool_call_start at its start (with its arguments) and tool_call_end at its end
//   (with its result; is_error when its status is ERROR or it recorded an exception);
// - a model span: token_usage at its end, with its model;
// - a root span: output_complete at its end (with its output); one whose status is ERROR or
//   that recorded an exception gives failed instead, ending the session. An agent span inside
//   the trace says nothing of its own (its tool and model spans speak for it).
void span_events(const Span& span, std::string_view agent_id, std::vector<core::AgentEvent>& out);

// The span's time in nanoseconds since the epoch as a timestamp.
core::Timestamp timestamp_of(std::uint64_t unix_nano);

}  // namespace brask::otlp
