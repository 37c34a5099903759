/*
 * Reads one hook input into a HookInput and maps it to the agent events it stands for.
 * read_hook_input parses the text, and read_hook_value checks the members every event has through
 * Reader. Reader keeps only the first problem, so later reads give defaults instead of stopping.
 * Event-specific members are read after that; an unknown event name returns early with no event.
 * Long texts are cut to kMaxHookTextBytes. hook_events gives at most one event per input.
 * hook_session_task and awaits_prompt_task share the same directory wording, so a placeholder task
 * can be recognised later.
 */
#include "brask/integrations/claude_code_hook.h"

#include <fmt/format.h>

#include "brask/core/event_json.h"
#include "brask/core/json_read.h"
#include "brask/core/unicode.h"

namespace brask::integrations {
namespace {

using Json = nlohmann::json;
using core::json_expected::kFlag;
using core::json_expected::kObject;
using core::json_expected::kText;

constexpr std::string_view kNonEmptyText = "a non-empty string";
// A format string that is filled with kMaxHookSessionIdBytes at the place it is used.
constexpr std::string_view kShortSessionId = "a string of at most {} bytes";
constexpr std::string_view kNotADotSegment = "a session id other than \".\" and \"..\"";
// Who a prompt comes from and a notification goes to.
constexpr std::string_view kUser = "user";
// hook_session_task and awaits_prompt_task must both use these two texts; if they differ, a
// placeholder task is no longer recognised.
constexpr std::string_view kDirectoryTask = "coding-assistant session";
constexpr std::string_view kDirectoryTaskIn = "coding-assistant session in ";

// A flag a tool may put in its response; anything but a boolean counts as absent.
bool response_flag(const Json& response, std::string_view key, bool fallback) {
  const auto at = response.find(key);
  return at != response.end() && at->is_boolean() ? at->get<bool>() : fallback;
}

// Reads members of the hook input; the first problem is kept, later reads give defaults.
class Reader {
 public:
  // Holds a reference, so the JSON object must outlive the Reader.
  explicit Reader(const Json& object) : object_(object) {}

  const Json* find(std::string_view key) const {
    const auto at = object_.find(key);
    return at == object_.end() ? nullptr : &*at;
  }

  // An absent optional member gives "". An absent required member, a value that is not a string,
  // or an empty string where non_empty is set records an error and gives "".
  std::string text(std::string_view key, bool required, bool non_empty = false) {
    const auto* value = find(key);
    if (value == nullptr && !required) return {};
    if (value == nullptr || !value->is_string()) {
      return fail(key, non_empty ? kNonEmptyText : kText, value), std::string{};
    }
    auto out = value->get<std::string>();
    if (non_empty && out.empty()) return fail(key, kNonEmptyText, value), std::string{};
    return out;
  }

  bool flag(std::string_view key) {
    const auto* value = find(key);
    if (value == nullptr) return false;
    if (!value->is_boolean()) return fail(key, kFlag, value), false;
    return value->get<bool>();
  }

  // A null value counts as absent; any other value that is not an object is an error.
  Json object_or_empty(std::string_view key) {
    const auto* value = find(key);
    if (value == nullptr || value->is_null()) return Json::object();
    if (!value->is_object()) return fail(key, kObject, value), Json::object();
    return *value;
  }

  void fail(std::string_view key, std::string_view expected, const Json* found) {
    // Only the first failure is kept, so the error names the first wrong member in reading order.
    if (!error_) {
      error_ =
          HookInputError{std::string(key), std::string(expected), core::describe_json_value(found)};
    }
  }

  const std::optional<HookInputError>& error() const { return error_; }

 private:
  const Json& object_;
  std::optional<HookInputError> error_;
};

std::string cut(std::string_view text) {
  return std::string(core::utf8_prefix_bytes(text, kMaxHookTextBytes));
}

// Walks arrays and object values depth first. Empty strings, numbers and booleans are skipped, and
// each string goes on its own line. nlohmann::json orders object keys, so {"b":["y",""],"a":"x"}
// gives "x\ny". It stops once out reaches the limit, but one string can carry it past; the caller
// cuts the result.
void collect_strings(const Json& value, std::string& out) {
  if (out.size() >= kMaxHookTextBytes) return;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return;
    if (!out.empty()) out += '\n';
    out += text;
  } else if (value.is_structured()) {
    for (const auto& item : value) collect_strings(item, out);
  }
}

}  // namespace

const HookEventRow& hook_event_row(HookEvent event) {
  // Uses the enum value as an index, so the rows of kHookEvents must follow the order of
  // HookEvent; at() throws for an index past the end.
  return kHookEvents.at(static_cast<std::size_t>(event));
}

std::optional<HookEvent> hook_event_from_name(std::string_view name) {
  for (const auto& row : kHookEvents) {
    // Exact, case-sensitive match on the event name.
    if (row.name == name) return row.event;
  }
  return std::nullopt;
}

std::string HookInputError::message() const {
  if (member.empty()) return fmt::format("hook input: expected {}, found {}", expected, found);
  return fmt::format("hook input: member \"{}\": expected {}, found {}", member, expected, found);
}

std::expected<HookInput, HookInputError> read_hook_input(std::string_view text) {
  // Invalid UTF-8 is an error as well: the texts end up in JSON answers and streams.
  auto value = core::read_json(text);
  // Nesting that is too deep gets its own error, so it is reported apart from text that does not
  // parse at all.
  if (!value && value.error().too_deep) {
    return std::unexpected(
        HookInputError{"", fmt::format("JSON nested at most {} levels deep", core::kMaxJsonDepth),
                       "deeper nesting"});
  }
  if (!value) {
    return std::unexpected(HookInputError{"", "a JSON object", "text that is not JSON"});
  }
  return read_hook_value(*value);
}

std::expected<HookInput, HookInputError> read_hook_value(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(HookInputError{"", "a JSON object", core::describe_json_value(&value)});
  }
  Reader read(value);
  HookInput input;
  input.session_id = read.text("session_id", true, true);
  // Every check on session_id runs, but only the first failure is reported.
  if (input.session_id.size() > kMaxHookSessionIdBytes) {
    read.fail("session_id", fmt::format(fmt::runtime(kShortSessionId), kMaxHookSessionIdBytes),
              read.find("session_id"));
  }
  // A browser makes "." and ".." of a page's address into other addresses: such a session could
  // be neither shown nor deleted from the dashboard.
  if (input.session_id == "." || input.session_id == "..") {
    read.fail("session_id", kNotADotSegment, read.find("session_id"));
  }
  input.event_name = read.text("hook_event_name", true, true);
  input.cwd = read.text("cwd", false);
  // Members common to all events are checked before any event-specific member is read.
  if (read.error()) return std::unexpected(*read.error());
  input.event = hook_event_from_name(input.event_name);
  // An unknown event is a valid input with no event, so none of its other members are read.
  if (!input.event) return input;

  switch (*input.event) {
    case HookEvent::SessionStart:
      input.source = read.text("source", false);
      break;
    case HookEvent::UserPromptSubmit:
      input.prompt = cut(read.text("prompt", true));
      break;
    case HookEvent::PreToolUse:
    case HookEvent::PostToolUse:
      input.tool_name = read.text("tool_name", true, true);
      // tool_input is an object, or {} when absent or null. tool_response is kept as any JSON
      // value, or null when absent.
      input.tool_input = read.object_or_empty("tool_input");
      if (*input.event == HookEvent::PostToolUse) {
        const auto* response = read.find("tool_response");
        input.tool_response = response == nullptr ? Json() : *response;
      }
      break;
    case HookEvent::Notification:
      input.message = cut(read.text("message", false));
      break;
    case HookEvent::Stop:
    case HookEvent::SubagentStop:
      // A stop_hook_active that is present but not a boolean is an error.
      input.stop_hook_active = read.flag("stop_hook_active");
      input.last_message = cut(read.text("last_assistant_message", false));
      break;
    case HookEvent::PreCompact:
      input.trigger = read.text("trigger", false);
      break;
    case HookEvent::SessionEnd:
      input.reason = read.text("reason", false);
      break;
  }
  if (read.error()) return std::unexpected(*read.error());
  return input;
}

std::string hook_response_text(const Json& response) {
  if (response.is_null()) return {};
  if (response.is_string()) return cut(response.get_ref<const std::string&>());
  std::string out;
  collect_strings(response, out);
  // With no strings inside, for example {"exit":0}, the compact JSON text is used instead. Invalid
  // UTF-8 is replaced in the dump, and ensure_ascii is off.
  if (out.empty()) out = response.dump(-1, ' ', false, Json::error_handler_t::replace);
  return cut(out);
}

std::string hook_session_task(const HookInput& input) {
  if (input.event == HookEvent::UserPromptSubmit) return input.prompt;
  return input.cwd.empty() ? std::string(kDirectoryTask)
                           : fmt::format("{}{}", kDirectoryTaskIn, input.cwd);
}

bool awaits_prompt_task(std::string_view task) {
  return task == kDirectoryTask || task.starts_with(kDirectoryTaskIn);
}

std::vector<core::AgentEvent> hook_events(const HookInput& input, const HookEventOptions& options) {
  std::vector<core::AgentEvent> out;
  if (!input.event) return out;
  const auto& agent = options.agent_id;
  const auto now = options.now;
  switch (*input.event) {
    case HookEvent::SessionStart:
      out.emplace_back(core::event::StateTransition{agent, "", "session_start", input.source, now});
      break;
    case HookEvent::UserPromptSubmit:
      // takes_task is checked first. An opening prompt gives no event here, because
      // hook_session_task already makes it the session's task; any later prompt becomes a message
      // from the user.
      if (options.takes_task) {
        out.emplace_back(core::event::Started{agent, input.prompt, now});
      } else if (!options.opens_session) {
        out.emplace_back(core::event::MessageReceived{std::string(kUser), agent,
                                                      core::TextContent{input.prompt}, now});
      }
      break;
    case HookEvent::PreToolUse:
      out.emplace_back(core::event::ToolCallStart{agent, input.tool_name, input.tool_input, now});
      break;
    case HookEvent::PostToolUse: {
      core::ToolResult result;
      result.content = hook_response_text(input.tool_response);
      // Tools report failure in their own words; these are the common ones.
      if (input.tool_response.is_object()) {
        const auto& r = input.tool_response;
        result.is_error = response_flag(r, "is_error", false) ||
                          !response_flag(r, "success", true) ||
                          response_flag(r, "interrupted", false);
      }
      out.emplace_back(core::event::ToolCallEnd{agent, input.tool_name, std::move(result), now});
      break;
    }
    case HookEvent::Notification:
      out.emplace_back(core::event::MessageSent{
          agent, {std::string(kUser)}, core::TextContent{input.message}, now});
      break;
    case HookEvent::Stop:
      out.emplace_back(core::event::OutputComplete{agent, input.last_message, now});
      break;
    case HookEvent::SubagentStop:
      out.emplace_back(core::event::StateTransition{agent, "subagent", "subagent_stop", "", now});
      break;
    case HookEvent::PreCompact:
      // Any trigger other than "manual", including "auto" or an empty one, is reported as context
      // pressure at kAutoCompactRatio.
      if (input.trigger == "manual") {
        out.emplace_back(core::event::StateTransition{agent, "", "compacting", "manual", now});
      } else {
        out.emplace_back(core::event::ContextPressure{agent, kAutoCompactRatio, 0.0, now});
      }
      break;
    case HookEvent::SessionEnd:
      out.emplace_back(core::event::Completed{
          agent, input.reason.empty() ? std::string("session ended") : input.reason, now});
      break;
  }
  return out;
}

}  // namespace brask::integrations
