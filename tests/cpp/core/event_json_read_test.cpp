#include <gtest/gtest.h>

#include "brask/core/event_json.h"

namespace brask::core {
namespace {

using nlohmann::json;

EventReadOptions options_with_agent(std::string agent_id = "") {
  EventReadOptions options;
  options.default_agent_id = std::move(agent_id);
  return options;
}

TEST(EventRead, BadEventsNameTheMemberAndWhatWasExpected) {
  struct Case {
    const char* event;
    const char* message;
  };
  for (const auto& c : {
           Case{R"([1])", "event 0: expected an event object, found an array"},
           Case{R"({"agent_id": "a"})",
                "event 0: member \"type\": expected one of the event types started, completed, "
                "failed, forked, thinking_start, thinking_delta, thinking_end, tool_call_start, "
                "tool_call_end, tool_call_cached, message_sent, message_received, token_usage, "
                "context_pressure, state_transition, output_delta, output_complete, found nothing"},
           Case{R"({"type": "tool_call"})",
                "event 0: member \"type\": expected one of the event types started, completed, "
                "failed, forked, thinking_start, thinking_delta, thinking_end, tool_call_start, "
                "tool_call_end, tool_call_cached, message_sent, message_received, token_usage, "
                "context_pressure, state_transition, output_delta, output_complete, found the "
                "string \"tool_call\""},
           Case{R"({"type": "thinking_start"})",
                "event 0: member \"agent_id\": expected a string, found nothing"},
           Case{R"({"type": "tool_call_start", "agent_id": "a", "tool": 7})",
                "event 0: member \"tool\": expected a string, found an integer"},
           Case{R"({"type": "tool_call_end", "agent_id": "a", "tool": "t",
                    "result": {"content": "x", "duration_ms": -5}})",
                "event 0: member \"result.duration_ms\": expected a non-negative integer, found a "
                "negative integer"},
           Case{R"({"type": "tool_call_end", "agent_id": "a", "tool": "t", "result": "ok"})",
                "event 0: member \"result\": expected an object, found the string \"ok\""},
           Case{R"({"type": "token_usage", "agent_id": "a", "input": 1.5, "output": 2})",
                "event 0: member \"input\": expected a non-negative integer, found a fractional "
                "number"},
           // Past 64 bits a whole number reads as floating point; it is still named an integer.
           Case{R"({"type": "token_usage", "agent_id": "a", "input": 18446744073709551616,
                    "output": 2})",
                "event 0: member \"input\": expected a non-negative integer, found an integer "
                "above 18446744073709551615"},
           Case{R"({"type": "token_usage", "agent_id": "a", "input": -18446744073709551616,
                    "output": 2})",
                "event 0: member \"input\": expected a non-negative integer, found a negative "
                "integer"},
           Case{R"({"type": "message_sent", "from": "a", "to": ["b", 3], "content": "hi"})",
                "event 0: member \"to[1]\": expected a string, found an integer"},
           Case{R"({"type": "message_received", "from": "a", "to": "b",
                    "content": {"type": "text", "text": null}})",
                "event 0: member \"content.text\": expected a string, found null"},
           Case{R"({"type": "message_received", "from": "a", "to": "b",
                    "content": {"type": "picture"}})",
                "event 0: member \"content.type\": expected a message content: a string or an "
                "object whose \"type\" is \"text\", \"tool_call\", \"task\" or \"structured\", "
                "found the string \"picture\""},
           Case{R"({"type": "output_complete", "agent_id": "a", "content": "x",
                    "timestamp": "yesterday"})",
                "event 0: member \"timestamp\": expected an RFC 3339 date-time text such as "
                "\"2026-01-31T12:00:00Z\", found the string \"yesterday\""},
           Case{R"({"type": "output_complete", "agent_id": "a",
                    "content": false, "timestamp": 5})",
                "event 0: member \"timestamp\": expected an RFC 3339 date-time text such as "
                "\"2026-01-31T12:00:00Z\", found an integer"},
       }) {
    auto event = event_from_json(json::parse(c.event), options_with_agent());
    ASSERT_FALSE(event.has_value()) << c.event;
    EXPECT_EQ(event.error().message(), c.message);
  }
}

TEST(EventRead, LongTextsAreShortenedInMessages) {
  const json event = {{"type", std::string(500, 'x')}};
  const auto message = event_from_json(event, {}).error().message();
  EXPECT_NE(message.find("found the string \"" + std::string(40, 'x') + "\"..."), std::string::npos)
      << message;
  EXPECT_LT(message.size(), 500u);
}

TEST(EventRead, LeftOutMembersTakeTheirDefaults) {
  const auto now = Timestamp{std::chrono::seconds{1'800'000'000}};
  EventReadOptions options = options_with_agent("me");
  options.now = now;
  const auto read = [&](const char* text) {
    auto event = event_from_json(json::parse(text), options);
    EXPECT_TRUE(event.has_value()) << text << ": " << event.error().message();
    return event.value_or(AgentEvent(event::ThinkingStart{}));
  };

  EXPECT_EQ(read(R"({"type": "tool_call_start", "tool": "read"})"),
            AgentEvent(event::ToolCallStart{"me", "read", json::object(), now}));
  EXPECT_EQ(read(R"({"type": "tool_call_end", "tool": "read", "result": {"content": "x"}})"),
            AgentEvent(event::ToolCallEnd{"me", "read", ToolResult{"x", false, 0, 0}, now}));
  EXPECT_EQ(read(R"({"type": "token_usage", "input": 10, "output": 2})"),
            AgentEvent(event::TokenUsage{"me", 10, 2, 0, 0, "", now}));
  // Whole numbers written with a fraction, as some JSON writers do, are counts.
  EXPECT_EQ(read(R"({"type": "token_usage", "input": 5458.0, "output": 2e3})"),
            AgentEvent(event::TokenUsage{"me", 5458, 2000, 0, 0, "", now}));
  EXPECT_EQ(read(R"({"type": "context_pressure", "current_ratio": 1})"),
            AgentEvent(event::ContextPressure{"me", 1.0, 0.0, now}));
  EXPECT_EQ(read(R"({"type": "completed", "agent_id": "other"})"),
            AgentEvent(event::Completed{"other", "", now}));
  EXPECT_EQ(read(R"({"type": "message_received", "from": "a", "to": "b", "content": "hi"})"),
            AgentEvent(event::MessageReceived{"a", "b", TextContent{"hi"}, now}));
  EXPECT_EQ(read(R"({"type": "thinking_end", "timestamp": null, "extra": [1, 2]})"),
            AgentEvent(event::ThinkingEnd{"me", now}));
}

TEST(EventRead, ABatchReadsWholeOrNotAtAll) {
  const auto batch = json::parse(R"([
      {"type": "thinking_start", "agent_id": "a"},
      {"type": "thinking_end", "agent_id": "a"},
      {"type": "output_delta", "agent_id": "a"}])");
  auto events = events_from_json(batch, {});
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(events.error(), (EventReadError{2, "text", "a string", "nothing"}));

  auto good = events_from_json(json::array({batch[0], batch[1]}), {});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->size(), 2u);
  // A single object is a batch of one; an empty array is an empty batch.
  EXPECT_EQ(events_from_json(batch[0], {})->size(), 1u);
  EXPECT_TRUE(events_from_json(json::array(), {})->empty());
}

}  // namespace
}  // namespace brask::core
