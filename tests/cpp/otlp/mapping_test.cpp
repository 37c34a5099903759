// Spans to agent events by the conventions table: one case per convention and span role, so a
// name dropped from the table or mapped to the wrong event fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask/core/event_json.h"
#include "brask/otlp/mapping.h"

namespace brask::otlp {
namespace {

using nlohmann::json;

// Builds a span with fixed ids lasting 250 ms, from 1.0 s to 1.25 s in nanoseconds; a root span is
// made by leaving the parent id empty.
Span span_with(Attributes attributes, bool root = false) {
  Span span;
  span.trace_id = "5b8efff798038103d269b633813fc60c";
  span.span_id = "0000000000000a02";
  if (!root) span.parent_span_id = "0000000000000a01";
  span.name = "span name";
  span.start_unix_nano = 1'000'000'000;
  span.end_unix_nano = 1'250'000'000;
  span.attributes = std::move(attributes);
  return span;
}

// The events' JSON forms without their timestamps (checked apart).
std::vector<json> forms(const std::vector<core::AgentEvent>& events) {
  std::vector<json> out;
  for (const auto& event : events) {
    // value() makes a failed conversion throw and stop the test instead of passing unnoticed.
    auto form = core::event_to_json_value(event).value();
    form.erase("timestamp");
    out.push_back(std::move(form));
  }
  return out;
}

// Every event here is mapped for the agent id "agent-7", so each expected form carries that id.
std::vector<json> events_of(const Span& span) {
  std::vector<core::AgentEvent> events;
  span_events(span, "agent-7", events);
  return forms(events);
}

// Each convention names the same tool call differently, and all must give the same two events: the
// start at the span's start and the end at its end, with duration_ms (1,250,000,000 −
// 1,000,000,000) / 1,000,000 = 250; the arguments text becomes an object, the result stays text.
TEST(OtlpMapping, ToolSpansOfEachConventionBecomeAToolCall) {
  const struct {
    const char* convention;
    Attributes attributes;
  } cases[] = {
      {"GenAI",
       {{"gen_ai.operation.name", "execute_tool"},
        {"gen_ai.tool.name", "search"},
        {"gen_ai.tool.call.arguments", R"({"q":"otters"})"},
        {"gen_ai.tool.call.result", "3 hits"}}},
      {"OpenInference",
       {{"openinference.span.kind", "TOOL"},
        {"tool.name", "search"},
        {"input.value", R"({"q":"otters"})"},
        {"output.value", "3 hits"}}},
      {"OpenLLMetry",
       {{"traceloop.span.kind", "tool"},
        {"traceloop.entity.name", "search"},
        {"traceloop.entity.input", R"({"q":"otters"})"},
        {"traceloop.entity.output", "3 hits"}}},
  };
  for (const auto& [convention, attributes] : cases) {
    std::vector<core::AgentEvent> events;
    span_events(span_with(attributes), "agent-7", events);
    ASSERT_EQ(events.size(), 2U) << convention;
    EXPECT_EQ(events[0].timestamp(), timestamp_of(1'000'000'000)) << convention;
    EXPECT_EQ(events[1].timestamp(), timestamp_of(1'250'000'000)) << convention;
    const auto got = forms(events);
    EXPECT_EQ(got[0], json::parse(R"({"type":"tool_call_start","agent_id":"agent-7",
        "tool":"search","args":{"q":"otters"}})"))
        << convention;
    EXPECT_EQ(got[1], json::parse(R"({"type":"tool_call_end","agent_id":"agent-7","tool":"search",
        "result":{"content":"3 hits","is_error":false,"duration_ms":250,"token_count":0}})"))
        << convention;
  }
}

// An Error status gives an error result whose content is the status message, and arguments that
// are not JSON pass through as a string.
TEST(OtlpMapping, AFailedToolCallIsAnErrorResultAndPlainTextArgumentsStayText) {
  auto span = span_with(
      {{"gen_ai.operation.name", "execute_tool"}, {"gen_ai.tool.call.arguments", "rm -rf build"}});
  span.status = StatusCode::Error;
  span.status_message = "exit status 1";
  const auto got = events_of(span);
  ASSERT_EQ(got.size(), 2U);
  // No tool name attribute: the span's own name stands in.
  EXPECT_EQ(got[0].at("tool"), "span name");
  EXPECT_EQ(got[0].at("args"), "rm -rf build");
  EXPECT_EQ(got[1].at("result").at("is_error"), true);
  EXPECT_EQ(got[1].at("result").at("content"), "exit status 1");

  // An exception event marks it failed too, status or not.
  auto raised = span_with({{"openinference.span.kind", "TOOL"}, {"output.value", "partial"}});
  // An exception event at 1.2 s, inside the span, marks the call failed although the status is
  // unset.
  raised.events.push_back({"exception", 1'200'000'000, {{"exception.message", "boom"}}});
  EXPECT_EQ(events_of(raised).at(1).at("result").at("is_error"), true);
}

// A result that is a whole tool message, with type "tool" and data.content, is unwrapped to that
// content.
TEST(OtlpMapping, AToolMessageRecordedWholeGivesItsContentAsTheResult) {
  const auto message =
      R"({"type":"tool","data":{"content":"No flights found.","tool_call_id":"call_3"}})";
  const auto got =
      events_of(span_with({{"openinference.span.kind", "TOOL"}, {"output.value", message}}));
  EXPECT_EQ(got.at(1).at("result").at("content"), "No flights found.");
  // Other JSON results stay as they came.
  const auto plain = events_of(
      span_with({{"openinference.span.kind", "TOOL"}, {"output.value", R"({"content":"x"})"}}));
  EXPECT_EQ(plain.at(1).at("result").at("content"), R"({"content":"x"})");
}

// Four conventions must agree on one token_usage event: the response model wins over the request
// model, counts given as the text "1200" or as 85.0 read as integers, and cache counts default to
// 0.
TEST(OtlpMapping, ModelSpansReportTheirTokensAndModel) {
  const struct {
    const char* convention;
    Attributes attributes;
  } cases[] = {
      {"GenAI",
       {{"gen_ai.operation.name", "chat"},
        {"gen_ai.request.model", "gpt-4o"},
        {"gen_ai.response.model", "gpt-4o-2024-08-06"},
        {"gen_ai.usage.input_tokens", 1200},
        {"gen_ai.usage.output_tokens", 85}}},
      {"GenAI, older names",
       {{"gen_ai.operation.name", "text_completion"},
        {"gen_ai.response.model", "gpt-4o-2024-08-06"},
        {"gen_ai.usage.prompt_tokens", "1200"},
        {"gen_ai.usage.completion_tokens", 85.0}}},
      {"OpenInference",
       {{"openinference.span.kind", "LLM"},
        {"llm.model_name", "gpt-4o-2024-08-06"},
        {"llm.token_count.prompt", 1200},
        {"llm.token_count.completion", 85}}},
      {"OpenLLMetry",
       {{"llm.request.type", "chat"},
        {"gen_ai.response.model", "gpt-4o-2024-08-06"},
        {"llm.usage.prompt_tokens", 1200},
        {"llm.usage.completion_tokens", 85}}},
  };
  for (const auto& [convention, attributes] : cases) {
    const auto got = events_of(span_with(attributes));
    ASSERT_EQ(got.size(), 1U) << convention;
    EXPECT_EQ(got[0], json::parse(R"({"type":"token_usage","agent_id":"agent-7","input":1200,
        "output":85,"cache_read":0,"cache_write":0,"model":"gpt-4o-2024-08-06"})"))
        << convention;
  }
}

// At the root, an agent span's output value becomes the agent's final answer.
TEST(OtlpMapping, TheRootSpanEndsWithItsOutputAndAFailedRootFails) {
  const auto agent = events_of(span_with(
      {{"gen_ai.operation.name", "invoke_agent"}, {"output.value", "Pack a light jacket."}}, true));
  ASSERT_EQ(agent.size(), 1U);
  EXPECT_EQ(agent[0], json::parse(R"({"type":"output_complete","agent_id":"agent-7",
      "content":"Pack a light jacket."})"));

  // Inside a trace, agent, chain and unknown spans say nothing: a graph node marked as an agent
  // ends at every model turn, which is no answer of the agent's.
  EXPECT_TRUE(events_of(span_with({{"openinference.span.kind", "AGENT"}})).empty());
  // A chain or unknown span inside a trace says nothing; at the root it ends the agent's work.
  EXPECT_TRUE(events_of(span_with({{"openinference.span.kind", "CHAIN"}})).empty());
  EXPECT_TRUE(events_of(span_with({{"http.method", "GET"}})).empty());
  // A root workflow without any output still ends the agent's work; only the event type is
  // checked.
  const auto root = events_of(span_with({{"traceloop.span.kind", "workflow"}}, true));
  ASSERT_EQ(root.size(), 1U);
  EXPECT_EQ(root[0].at("type"), "output_complete");

  // An exception on the root turns its ending into a failed event carrying the exception message
  // instead of output_complete.
  auto failed = span_with({{"openinference.span.kind", "AGENT"}}, true);
  failed.events.push_back({"exception", 1'200'000'000, {{"exception.message", "rate limited"}}});
  const auto ended = events_of(failed);
  ASSERT_EQ(ended.size(), 1U);
  EXPECT_EQ(ended[0], json::parse(R"({"type":"failed","agent_id":"agent-7",
      "error":"rate limited"})"));
}

// gen_ai.conversation.id wins over session.id though the span lists it second, so precedence
// follows the mapping's list and not attribute order; an empty value counts as missing, and
// service_name_of reads resource attributes.
TEST(OtlpMapping, SessionKeyAndAgentNameComeFromTheFirstAttributeOfTheirList) {
  EXPECT_EQ(
      named_session_key(span_with({{"session.id", "s-1"}, {"gen_ai.conversation.id", "c-1"}})),
      "c-1");
  EXPECT_EQ(named_session_key(span_with({{"langsmith.trace.session_id", "l-1"}})), "l-1");
  EXPECT_EQ(named_session_key(span_with({{"session.id", ""}})), std::nullopt);
  EXPECT_EQ(agent_name_of(span_with({{"gen_ai.agent.name", "planner"}})), "planner");
  EXPECT_EQ(service_name_of({{"service.name", "travel-desk"}}), "travel-desk");
  EXPECT_EQ(service_name_of({}), std::nullopt);
}

// An end of 0 lies before the start, so the end event takes the start's timestamp and the duration
// is 0, never negative.
TEST(OtlpMapping, AnEndBeforeTheStartIsTakenAsTheStart) {
  auto span = span_with({{"gen_ai.operation.name", "execute_tool"}});
  span.end_unix_nano = 0;
  std::vector<core::AgentEvent> events;
  span_events(span, "a", events);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].timestamp(), events[0].timestamp());
  EXPECT_EQ(forms(events)[1].at("result").at("duration_ms"), 0);
}

}  // namespace
}  // namespace brask::otlp
