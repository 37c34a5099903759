#pragma once

// What both OTLP fuzz targets check of a decoded batch: every span maps to events that have a
// JSON form, a tool span's events come in pairs, and the ids have their lengths.
#include <string>
#include <vector>

#include "brask/core/event_json.h"
#include "brask/otlp/mapping.h"
#include "check.h"

inline void check_batch(const brask::otlp::Batch& batch) {
  for (const auto& span : batch.spans) {
    FUZZ_CHECK(span.resource < batch.resources.size());
    FUZZ_CHECK(span.trace_id.empty() || span.trace_id.size() == 32);
    FUZZ_CHECK(span.span_id.empty() || span.span_id.size() == 16);
    std::vector<brask::core::AgentEvent> events;
    brask::otlp::span_events(span, "agent", events);
    if (brask::otlp::role_of(span) == brask::otlp::SpanRole::Tool) FUZZ_CHECK(events.size() >= 2);
    for (const auto& event : events) {
      FUZZ_CHECK(brask::core::event_to_json_text(event).has_value());
    }
    (void)brask::otlp::named_session_key(span);
  }
}
