#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The one table of what span attributes mean to the harness: the OpenTelemetry GenAI semantic
// conventions, OpenInference and OpenLLMetry, side by side. Where a list names several
// attributes, the first one a span carries wins. docs/otlp.md shows this table to users.
namespace brask::otlp::conventions {

// What a span stands for in an agent's work.
enum class SpanRole : std::uint8_t { Other, Tool, Model, Agent, Chain };

// A span whose `attribute` has `value` plays `role`.
struct RoleRule {
  std::string_view attribute;
  std::string_view value;
  SpanRole role;
};

inline constexpr std::array kRoles = {
    // OpenTelemetry GenAI
    RoleRule{"gen_ai.operation.name", "execute_tool", SpanRole::Tool},
    RoleRule{"gen_ai.operation.name", "chat", SpanRole::Model},
    RoleRule{"gen_ai.operation.name", "text_completion", SpanRole::Model},
    RoleRule{"gen_ai.operation.name", "generate_content", SpanRole::Model},
    RoleRule{"gen_ai.operation.name", "embeddings", SpanRole::Model},
    RoleRule{"gen_ai.operation.name", "invoke_agent", SpanRole::Agent},
    RoleRule{"gen_ai.operation.name", "create_agent", SpanRole::Agent},
    // OpenInference
    RoleRule{"openinference.span.kind", "TOOL", SpanRole::Tool},
    RoleRule{"openinference.span.kind", "LLM", SpanRole::Model},
    RoleRule{"openinference.span.kind", "EMBEDDING", SpanRole::Model},
    RoleRule{"openinference.span.kind", "AGENT", SpanRole::Agent},
    RoleRule{"openinference.span.kind", "CHAIN", SpanRole::Chain},
    // OpenLLMetry
    RoleRule{"traceloop.span.kind", "tool", SpanRole::Tool},
    RoleRule{"traceloop.span.kind", "agent", SpanRole::Agent},
    RoleRule{"traceloop.span.kind", "workflow", SpanRole::Chain},
    RoleRule{"traceloop.span.kind", "task", SpanRole::Chain},
    RoleRule{"llm.request.type", "chat", SpanRole::Model},
    RoleRule{"llm.request.type", "completion", SpanRole::Model},
};

// Which session a span belongs to; a trace with none of them is a session of its own.
inline constexpr std::array<std::string_view, 3> kSessionKey = {
    "gen_ai.conversation.id", "session.id", "langsmith.trace.session_id"};

// The agent's name (on a span); the resource's service name stands in when no span has one.
inline constexpr std::array<std::string_view, 1> kAgentName = {"gen_ai.agent.name"};
inline constexpr std::string_view kServiceName = "service.name";

// Tool spans.
inline constexpr std::array<std::string_view, 3> kToolName = {"gen_ai.tool.name", "tool.name",
                                                              "traceloop.entity.name"};
inline constexpr std::array<std::string_view, 3> kToolArguments = {
    "gen_ai.tool.call.arguments", "input.value", "traceloop.entity.input"};
inline constexpr std::array<std::string_view, 3> kToolResult = {
    "gen_ai.tool.call.result", "output.value", "traceloop.entity.output"};

// Model spans.
inline constexpr std::array<std::string_view, 4> kInputTokens = {
    "gen_ai.usage.input_tokens", "gen_ai.usage.prompt_tokens", "llm.token_count.prompt",
    "llm.usage.prompt_tokens"};
inline constexpr std::array<std::string_view, 4> kOutputTokens = {
    "gen_ai.usage.output_tokens", "gen_ai.usage.completion_tokens", "llm.token_count.completion",
    "llm.usage.completion_tokens"};
inline constexpr std::array<std::string_view, 3> kModel = {
    "gen_ai.response.model", "gen_ai.request.model", "llm.model_name"};

// What an agent or root span answered.
inline constexpr std::array<std::string_view, 2> kOutput = {"output.value",
                                                            "traceloop.entity.output"};

// The span event that records an exception, and its message.
inline constexpr std::string_view kExceptionEvent = "exception";
inline constexpr std::string_view kExceptionMessage = "exception.message";

}  // namespace brask::otlp::conventions
