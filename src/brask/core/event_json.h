#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/error.h"
#include "brask/core/events.h"

namespace brask::core {

// The stream form of an event: "type" first, the fields in declaration order, "timestamp" last.
// Fails only for a structured message content that is neither an object nor null.
[[nodiscard]] Result<nlohmann::ordered_json> event_to_ordered_json(const AgentEvent& event);

// The event as compact JSON text in the stream form.
[[nodiscard]] Result<std::string> event_to_json_text(const AgentEvent& event);

// The event as a value tree for embedding in larger documents (members sorted by key).
[[nodiscard]] Result<nlohmann::json> event_to_json_value(const AgentEvent& event);

// The JSON form of a tool result: "content", "is_error", "duration_ms", "token_count".
nlohmann::ordered_json tool_result_to_json(const ToolResult& result);

// The JSON form of message content: "type" first. Text content is {"type": "text", "text": ...}.
[[nodiscard]] Result<nlohmann::ordered_json> message_content_to_json(const MessageContent& content);

// Reading events back from that form (events that come from outside: an agent's own integration).

// Why an event could not be read: which one, which member, what it should have held.
struct EventReadError {
  std::size_t index = 0;  // the event's position in what was read (0 for a single event)
  std::string member;     // the member's path ("result.duration_ms"); empty for the event itself
  std::string expected;   // "a non-negative integer"
  std::string found;      // "a string", "nothing"
  // event 2: member "result.duration_ms": expected a non-negative integer, found a string
  std::string message() const;
  bool operator==(const EventReadError&) const = default;
};

// What a reader of JSON input expected, as its error messages say it (shared by every reader).
namespace json_expected {
inline constexpr std::string_view kText = "a string";
inline constexpr std::string_view kFlag = "true or false";
inline constexpr std::string_view kObject = "an object";
}  // namespace json_expected

// How an error message names a JSON value it did not expect: "nothing" (for a null pointer),
// "null", "an object", the string itself (cut to 40 characters) and so on.
std::string describe_json_value(const nlohmann::json* value);

struct EventReadOptions {
  // Given to events that carry an agent id but have no "agent_id"; when empty, it is required.
  std::string default_agent_id;
  // Given to events without "timestamp".
  Timestamp now = utc_now();
};

// Reads the JSON form the writer above produces. Members may come in any order and unknown ones
// are ignored. Besides "type", what an event is about is required (ids, tool names, texts, token
// counts, the pressure ratio); the rest may be left out: "timestamp" (now), "args" (an empty
// object), the counts and flag of a tool result, "cache_read" and "cache_write" (0), "model",
// "summary", "error", "condition", the task of a fork (empty), "trend" (0). A message content may
// also be a plain string, read as text; a number written as null reads as NaN, the writer's form
// of a non-finite number. `index` only labels errors.
[[nodiscard]] std::expected<AgentEvent, EventReadError> event_from_json(
    const nlohmann::json& value, const EventReadOptions& options, std::size_t index = 0);

// One event (an object) or an array of them. Either every event reads or the first error is
// returned and nothing else.
[[nodiscard]] std::expected<std::vector<AgentEvent>, EventReadError> events_from_json(
    const nlohmann::json& value, const EventReadOptions& options);

}  // namespace brask::core
