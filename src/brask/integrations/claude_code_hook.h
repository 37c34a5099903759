#pragma once

// A coding assistant's hooks: every hook call hands one JSON object (the hook input) to an outside
// program and takes a JSON decision back. This reads a hook input and turns it into the agent
// events it stands for. Pure functions of their arguments: no session, no clock of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/events.h"
#include "brask/core/time.h"

namespace brask::integrations {

// The hook events this version knows, in the order of kHookEvents.
enum class HookEvent : std::uint8_t {
  SessionStart,
  UserPromptSubmit,
  PreToolUse,
  PostToolUse,
  Notification,
  Stop,
  SubagentStop,
  PreCompact,
  SessionEnd,
};

// What the harness can answer with, and the hook protocol's form of it.
enum class Reply : std::uint8_t {
  Nothing,  // {}
  Deny,     // PreToolUse: the tool call does not run; the reason goes to the model
  Ask,      // PreToolUse: the human is asked whether the call runs
  Block,    // {"decision": "block", "reason": ...}: the reason goes back to the model (or, for a
            // prompt, the prompt is dropped and the reason shown)
  Halt,     // {"continue": false, "stopReason": ...}: the assistant stops; the user sees why
  Allow,    // PreToolUse: a person approved the call; it runs without the assistant asking
};

// One hook event: its name in the hook input, the agent events it becomes, and the reply for each
// class of intervention the cycles it triggered chose (see claude_code_answer.h).
struct HookEventRow {
  HookEvent event;
  std::string_view name;
  std::string_view becomes;  // for people: the agent events it is fed as
  Reply on_stop;             // pause, circuit_break, quarantine, isolate
  // replace: the agent's approach failed. A hook can neither swap the agent nor rewrite a tool's
  // input, so a call about to run is denied (a leaked key in its input must not go out); after
  // the fact the model is told.
  Reply on_replace;
  Reply on_escalate;  // escalate: the human decides
  Reply on_advice;    // nudge, interject, compact and every other piece of advice
};

// The one table of the hook mapping.
inline constexpr std::array<HookEventRow, 9> kHookEvents{{
    {HookEvent::SessionStart, "SessionStart", "state_transition to \"session_start\"", Reply::Halt,
     Reply::Nothing, Reply::Nothing, Reply::Nothing},
    {HookEvent::UserPromptSubmit, "UserPromptSubmit",
     "the first prompt is the session's task (its started event); later ones message_received "
     "from \"user\"",
     Reply::Block, Reply::Nothing, Reply::Nothing, Reply::Nothing},
    {HookEvent::PreToolUse, "PreToolUse", "tool_call_start", Reply::Deny, Reply::Deny, Reply::Ask,
     Reply::Nothing},
    {HookEvent::PostToolUse, "PostToolUse", "tool_call_end with the tool's response as result",
     Reply::Halt, Reply::Block, Reply::Block, Reply::Block},
    {HookEvent::Notification, "Notification", "message_sent to \"user\"", Reply::Halt,
     Reply::Nothing, Reply::Nothing, Reply::Nothing},
    {HookEvent::Stop, "Stop", "output_complete", Reply::Halt, Reply::Block, Reply::Block,
     Reply::Block},
    {HookEvent::SubagentStop, "SubagentStop", "state_transition to \"subagent_stop\"", Reply::Halt,
     Reply::Block, Reply::Block, Reply::Block},
    {HookEvent::PreCompact, "PreCompact",
     "context_pressure at 0.95 when automatic; state_transition to \"compacting\" when asked for",
     Reply::Halt, Reply::Nothing, Reply::Nothing, Reply::Nothing},
    {HookEvent::SessionEnd, "SessionEnd", "completed", Reply::Nothing, Reply::Nothing,
     Reply::Nothing, Reply::Nothing},
}};

const HookEventRow& hook_event_row(HookEvent event);
std::optional<HookEvent> hook_event_from_name(std::string_view name);

// Texts the mapping takes from a hook input (a prompt, a tool's response) are cut to this many
// bytes: a session keeps hundreds of events, and a 10 MB file written by a tool must not be held
// in each of them.
inline constexpr std::size_t kMaxHookTextBytes = 256 * 1024;

// A longer session_id is refused: it names a session in every route and log line.
inline constexpr std::size_t kMaxHookSessionIdBytes = 256;

// The share of the context window reported for an automatic compaction. The hook input carries no
// figure; an assistant compacts on its own only when its window is close to full.
inline constexpr double kAutoCompactRatio = 0.95;

// One hook input, read and checked.
struct HookInput {
  std::string session_id;
  std::string cwd;
  std::string event_name;
  // Nothing for an event name this version does not know: such an input is answered with {} and
  // fed as nothing, so a newer assistant does not break on an older harness.
  std::optional<HookEvent> event;
  std::string prompt;             // UserPromptSubmit
  std::string tool_name;          // PreToolUse, PostToolUse
  nlohmann::json tool_input;      // PreToolUse, PostToolUse: an object ({} when absent)
  nlohmann::json tool_response;   // PostToolUse (null when absent)
  std::string message;            // Notification
  std::string source;             // SessionStart ("startup", "resume", ...)
  std::string reason;             // SessionEnd
  std::string trigger;            // PreCompact: "auto" or "manual"
  std::string last_message;       // Stop, SubagentStop: the assistant's last answer, when given
  bool stop_hook_active = false;  // Stop, SubagentStop: the assistant goes on because of a hook
};

// Why a hook input could not be read.
struct HookInputError {
  std::string member;  // empty when the input as a whole is wrong
  std::string expected;
  std::string found;
  // hook input: member "tool_name": expected a string, found nothing
  std::string message() const;
  bool operator==(const HookInputError&) const = default;
};

// Reads one hook input: JSON text in UTF-8, nested at most core::kMaxJsonDepth deep. Required: an
// object with a non-empty "session_id" and "hook_event_name", and what the event is about ("prompt"
// for UserPromptSubmit, "tool_name" for the tool events). Other members are optional and unknown
// ones are ignored; a member of the wrong kind is an error.
[[nodiscard]] std::expected<HookInput, HookInputError> read_hook_input(std::string_view text);
// The same for a value parsed already (by a reader that bounds its nesting as above).
[[nodiscard]] std::expected<HookInput, HookInputError> read_hook_value(const nlohmann::json& value);

struct HookEventOptions {
  std::string agent_id = "claude-code";
  // True when this input opens its session: an opening prompt becomes the session's task (and so
  // its `started` event) instead of a received message.
  bool opens_session = false;
  // True when this prompt is the first of a session that another event opened: it becomes the
  // session's task, fed as a `started` event instead of a received message.
  bool takes_task = false;
  core::Timestamp now = core::utc_now();
};

// The agent events a hook input stands for (none for an unknown event, or an opening prompt).
std::vector<core::AgentEvent> hook_events(const HookInput& input, const HookEventOptions& options);

// The task of a session that this input opens: the prompt, or a line naming the working directory.
std::string hook_session_task(const HookInput& input);
// Whether `task` is the line above that names the working directory: the task of a session that
// has had no prompt yet, which its first prompt replaces.
bool awaits_prompt_task(std::string_view task);

// The text of a tool's response as the harness reads it: a string as it is; otherwise every
// string inside it, in order, one per line (the JSON text when it holds none). Cut to
// kMaxHookTextBytes.
std::string hook_response_text(const nlohmann::json& response);

}  // namespace brask::integrations
