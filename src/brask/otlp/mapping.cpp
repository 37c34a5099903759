#include "brask/otlp/mapping.h"

#include <algorithm>
#include <limits>

#include "brask/core/json_read.h"

namespace brask::otlp {
namespace {

using nlohmann::json;

// The first of `names` the attributes carry (null values do not count).
template <std::size_t N>
const json* first_of(const Attributes& attributes, const std::array<std::string_view, N>& names) {
  for (const auto name : names) {
    const auto* value = find_attribute(attributes, name);
    if (value != nullptr && !value->is_null()) return value;
  }
  return nullptr;
}

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <std::size_t N>
std::optional<std::string> first_text(const Attributes& attributes,
                                      const std::array<std::string_view, N>& names) {
  const json* value = first_of(attributes, names);
  if (value == nullptr) return std::nullopt;
  auto text = text_of(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

// A token count: a non-negative integer, or text or a double holding one.
template <std::size_t N>
std::uint64_t first_count(const Attributes& attributes,
                          const std::array<std::string_view, N>& names) {
  const json* value = first_of(attributes, names);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return std::max<std::int64_t>(0, value->get<std::int64_t>());
  if (value->is_number_float()) {
    const auto number = value->get<double>();
    constexpr auto kLargest = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    return number > 0 ? static_cast<std::uint64_t>(std::min(number, kLargest)) : 0;
  }
  if (value->is_string()) {
    const auto parsed = core::read_json(value->get_ref<const std::string&>());
    if (parsed && parsed->is_number_unsigned()) return parsed->get<std::uint64_t>();
  }
  return 0;
}

// Tool arguments as the events' JSON: a text holding JSON is read as that JSON (tools take an
// object, most often), any other text stays text.
json arguments_of(const Attributes& attributes) {
  const auto* value = first_of(attributes, conventions::kToolArguments);
  if (value == nullptr) return json::object();
  if (!value->is_string()) return *value;
  const auto& text = value->get_ref<const std::string&>();
  auto parsed = core::read_json(text);
  return parsed ? std::move(*parsed) : json(text);
}

// A tool's result. OpenInference records a LangChain tool's output as the JSON of its whole
// ToolMessage ({"type": "tool", "data": {"content": ..., "tool_call_id": ...}}), whose call id
// differs at every call: the message's content is the result, else two equal results would
// never look equal.
std::string tool_result_of(const Attributes& attributes) {
  auto text = first_text(attributes, conventions::kToolResult).value_or("");
  if (text.empty() || text.front() != '{') return text;
  const auto parsed = core::read_json(text);
  if (!parsed || !parsed->is_object()) return text;
  const auto* message = &*parsed;
  if (const auto data = parsed->find("data"); data != parsed->end() && data->is_object()) {
    message = &*data;
  }
  const auto content = message->find("content");
  if (content != message->end() && content->is_string() && message->contains("tool_call_id")) {
    return content->get<std::string>();
  }
  return text;
}

// The message of the span's first exception event, if it recorded one.
std::optional<std::string> exception_of(const Span& span) {
  for (const auto& event : span.events) {
    if (event.name != conventions::kExceptionEvent) continue;
    const auto* message = find_attribute(event.attributes, conventions::kExceptionMessage);
    return message != nullptr ? text_of(*message) : std::string(conventions::kExceptionEvent);
  }
  return std::nullopt;
}

bool failed(const Span& span) {
  return span.status == StatusCode::Error || exception_of(span).has_value();
}

std::string failure_text(const Span& span) {
  if (!span.status_message.empty()) return span.status_message;
  if (auto message = exception_of(span)) return *message;
  return span.name;
}

}  // namespace

core::Timestamp timestamp_of(std::uint64_t unix_nano) {
  return core::Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(unix_nano, std::numeric_limits<std::int64_t>::max()))));
}

SpanRole role_of(const Span& span) {
  for (const auto& rule : conventions::kRoles) {
    const auto* value = find_attribute(span.attributes, rule.attribute);
    if (value != nullptr && value->is_string() &&
        value->get_ref<const std::string&>() == rule.value) {
      return rule.role;
    }
  }
  return SpanRole::Other;
}

std::optional<std::string> named_session_key(const Span& span) {
  return first_text(span.attributes, conventions::kSessionKey);
}

std::optional<std::string> agent_name_of(const Span& span) {
  return first_text(span.attributes, conventions::kAgentName);
}

std::optional<std::string> service_name_of(const Attributes& resource) {
  return first_text(resource, std::array{conventions::kServiceName});
}

void span_events(const Span& span, std::string_view agent_id, std::vector<core::AgentEvent>& out) {
  const std::string agent(agent_id);
  const auto start = timestamp_of(span.start_unix_nano);
  // A span that says it ended before it started ended when it started.
  const auto end = timestamp_of(std::max(span.start_unix_nano, span.end_unix_nano));
  const auto role = role_of(span);
  switch (role) {
    case SpanRole::Tool: {
      const auto tool = first_text(span.attributes, conventions::kToolName).value_or(span.name);
      out.emplace_back(
          core::event::ToolCallStart{agent, tool, arguments_of(span.attributes), start});
      core::ToolResult result;
      result.content = tool_result_of(span.attributes);
      result.is_error = failed(span);
      if (result.is_error && result.content.empty()) result.content = failure_text(span);
      result.duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
      out.emplace_back(core::event::ToolCallEnd{agent, tool, std::move(result), end});
      break;
    }
    case SpanRole::Model: {
      core::event::TokenUsage usage;
      usage.agent_id = agent;
      usage.input = first_count(span.attributes, conventions::kInputTokens);
      usage.output = first_count(span.attributes, conventions::kOutputTokens);
      usage.model = first_text(span.attributes, conventions::kModel).value_or("");
      usage.timestamp = end;
      out.emplace_back(std::move(usage));
      break;
    }
    case SpanRole::Agent:
    case SpanRole::Chain:
    case SpanRole::Other:
      break;
  }
  // Only the root's end is the agent's answer: OpenInference marks every graph node named
  // "agent" as an AGENT span, and an output at each model turn would read as progress and hide
  // a loop.
  if (!span.is_root()) return;
  if (failed(span)) {
    out.emplace_back(core::event::Failed{agent, failure_text(span), end});
  } else {
    out.emplace_back(core::event::OutputComplete{
        agent, first_text(span.attributes, conventions::kOutput).value_or(""), end});
  }
}

}  // namespace brask::otlp
