/*
 * Maps event kinds to their JSON tags by using the kind's numeric value as an index into one
 * table, so the table must list the tags in EventKind's order; the reverse lookup scans the table.
 * AgentEvent's shared accessors read their fields through std::visit over the payload.
 */
#include "brask/core/events.h"

#include <array>

namespace brask::core {
namespace {

constexpr std::array<std::string_view, 17> kEventTags = {
    "started",        "completed",        "failed",          "forked",           "thinking_start",
    "thinking_delta", "thinking_end",     "tool_call_start", "tool_call_end",    "tool_call_cached",
    "message_sent",   "message_received", "token_usage",     "context_pressure", "state_transition",
    "output_delta",   "output_complete",
};

}  // namespace

std::string_view event_tag(EventKind kind) {
  return kEventTags[static_cast<std::size_t>(kind)];
}

std::optional<EventKind> event_kind_from_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kEventTags.size(); ++i) {
    if (kEventTags[i] == tag) return static_cast<EventKind>(i);
  }
  return std::nullopt;
}

std::span<const std::string_view> event_tags() {
  return kEventTags;
}

Timestamp AgentEvent::timestamp() const {
  return std::visit([](const auto& e) { return e.timestamp; }, payload_);
}

const std::string* AgentEvent::agent_id() const {
  return std::visit(
      [](const auto& e) -> const std::string* {
        // Checked per variant at compile time; Forked, MessageSent and MessageReceived have no
        // agent_id and give null.
        if constexpr (requires { e.agent_id; }) {
          return &e.agent_id;
        } else {
          return nullptr;
        }
      },
      payload_);
}

}  // namespace brask::core
