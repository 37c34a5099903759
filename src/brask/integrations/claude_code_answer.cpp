/*
 * Turns the interventions chosen for one hook call into one reply with its reason, and writes that
 * reply as hook-protocol JSON. intervention_weight ranks each intervention, intervention_message
 * gives its text, and reply_for looks up the event's row in kHookEvents to turn a weight into a
 * Reply. HookDecisions::answer carries state from call to call: a held stop reason, a taint, the
 * last refused tool call, and a queue of advice not yet delivered. It tries the weights strongest
 * first and returns the first that has messages and a reply other than Nothing; render_reply and
 * decision_name then write that reply out.
 */
#include "brask/integrations/claude_code_answer.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brask/core/records_json.h"
#include "brask/integrations/risky_calls.h"

namespace brask::integrations {
namespace {

namespace iv = core::intervention;
using Json = nlohmann::json;

// Sentences for the interventions that carry no text of their own.
constexpr std::string_view kCompactMessage =
    "Your context is getting full: compact it to about {:.0f}% of its size ({} compaction) before "
    "going on.";
constexpr std::string_view kForkMessage = "Split the work into {} parts: {}.";
constexpr std::string_view kDegradeMessage =
    "Keep costs down: use a cheaper way to reach the goal ({} degradation).";

// The reason a risky call gets in a tainted session: what tainted it, what the call does.
constexpr std::string_view kTaintedAsk =
    "this session read instructions aimed at the agent ({}); this call {}: a person decides";
constexpr std::string_view kTaintedDeny =
    "this session read instructions aimed at the agent ({}); this call {}: refused until the "
    "session is resumed from the dashboard";
// Looked up by tainted_calls_from_name; any name not listed here gives no value.
constexpr std::array<std::pair<std::string_view, TaintedCalls>, 2> kTaintedCallsNames = {{
    {"ask", TaintedCalls::Ask},
    {"deny", TaintedCalls::Deny},
}};

constexpr std::string_view kDeny = "deny";
constexpr std::string_view kAsk = "ask";
constexpr std::string_view kBlock = "block";
constexpr std::string_view kHalt = "halt";
constexpr std::string_view kAllow = "allow";

// The distinct reasons of the interventions of one weight, in order: each one's advice, or its
// own message where it has none.
std::vector<std::string> messages_of(std::span<const core::Intervention> chosen,
                                     std::span<const std::string> advice, Weight weight) {
  // advice[k] belongs to chosen[k], and advice may be shorter than chosen or empty. Empty messages
  // are dropped, and a repeated message is kept once, at its first place. Example: chosen {Nudge
  // "a", Nudge "a", Pause} with weight Advice and no advice gives {"a"}.
  std::vector<std::string> out;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const auto& intervention = chosen[k];
    if (intervention_weight(intervention) != weight) continue;
    auto message =
        k < advice.size() && !advice[k].empty() ? advice[k] : intervention_message(intervention);
    if (!message.empty() && std::find(out.begin(), out.end(), message) == out.end()) {
      out.push_back(std::move(message));
    }
  }
  return out;
}

Json permission(std::string_view event_name, std::string_view decision, const std::string& reason) {
  return Json{{"hookSpecificOutput",
               {{"hookEventName", event_name},
                {"permissionDecision", decision},
                {"permissionDecisionReason", reason}}}};
}

}  // namespace

// The stopping check comes first, so any intervention that core::is_stopping accepts is Stop
// whatever its type. Otherwise Resume is None, Escalate and Replace are their own weights, and
// every other kind is Advice.
Weight intervention_weight(const core::Intervention& intervention) {
  if (core::is_stopping(intervention)) return Weight::Stop;
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, iv::Resume>) return Weight::None;
        if constexpr (std::is_same_v<T, iv::Escalate>) return Weight::Escalate;
        if constexpr (std::is_same_v<T, iv::Replace>) return Weight::Replace;
        return Weight::Advice;
      },
      intervention);
}

// Example: a Compact with target_ratio 0.4 reads "about 40%"; a Fork with count 2 and subtasks
// {"x", "y"} ends "2 parts: x, y.". The final branch reads v.reason, so every kind not named above
// needs a reason field to compile.
std::string intervention_message(const core::Intervention& intervention) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, iv::Nudge> || std::is_same_v<T, iv::Interject>) {
          return v.message;
        } else if constexpr (std::is_same_v<T, iv::Compact>) {
          return fmt::format(fmt::runtime(kCompactMessage), v.target_ratio * 100.0,
                             core::compression_layer_name(v.layer));
        } else if constexpr (std::is_same_v<T, iv::Fork>) {
          return fmt::format(fmt::runtime(kForkMessage), v.count, fmt::join(v.subtasks, ", "));
        } else if constexpr (std::is_same_v<T, iv::Diversify>) {
          return v.alternative_approach;
        } else if constexpr (std::is_same_v<T, iv::Replace>) {
          return v.context_summary;
        } else if constexpr (std::is_same_v<T, iv::Degrade>) {
          return fmt::format(fmt::runtime(kDegradeMessage), core::degrade_level_name(v.level));
        } else if constexpr (std::is_same_v<T, iv::Resume>) {
          return {};
        } else {
          return v.reason;
        }
      },
      intervention);
}

Reply reply_for(const HookInput& input, Weight weight) {
  // An unknown event name has no row, so it never gets a reply.
  if (!input.event) return Reply::Nothing;
  const auto& row = hook_event_row(*input.event);
  Reply reply = Reply::Nothing;
  switch (weight) {
    case Weight::Stop:
      reply = row.on_stop;
      break;
    case Weight::Replace:
      reply = row.on_replace;
      break;
    case Weight::Escalate:
      reply = row.on_escalate;
      break;
    case Weight::Advice:
      reply = row.on_advice;
      break;
    case Weight::None:
      break;
  }
  // With stop_hook_active set, a Block becomes Nothing, so the assistant can stop this time
  // instead of being sent back again.
  if (reply == Reply::Block && input.stop_hook_active) return Reply::Nothing;
  return reply;
}

// Deny, Ask and Allow go inside hookSpecificOutput under decision_name's word; Block and Halt are
// top-level members; Nothing gives an empty object.
Json render_reply(const HookAnswer& answer, std::string_view event_name) {
  switch (answer.reply) {
    case Reply::Deny:
    case Reply::Ask:
    case Reply::Allow:
      return permission(event_name, decision_name(answer.reply), answer.reason);
    case Reply::Block:
      return Json{{"decision", kBlock}, {"reason", answer.reason}};
    case Reply::Halt:
      return Json{{"continue", false}, {"stopReason", answer.reason}};
    case Reply::Nothing:
      break;
  }
  return Json::object();
}

std::string_view decision_name(Reply reply) {
  switch (reply) {
    case Reply::Deny:
      return kDeny;
    case Reply::Ask:
      return kAsk;
    case Reply::Block:
      return kBlock;
    case Reply::Halt:
      return kHalt;
    case Reply::Allow:
      return kAllow;
    case Reply::Nothing:
      break;
  }
  return {};
}

std::optional<TaintedCalls> tainted_calls_from_name(std::string_view name) {
  for (const auto& [known, value] : kTaintedCallsNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

HookAnswer HookDecisions::answer(const HookInput& input, std::span<const core::Intervention> chosen,
                                 std::span<const std::string> advice,
                                 std::span<const core::DetectedIssue> issues,
                                 TaintedCalls tainted_calls) {
  // The interventions are read in order: a Resume clears the held stop and the taint, and a stop
  // that comes later in the same list sets the stop again.
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const auto& intervention = chosen[k];
    if (std::holds_alternative<iv::Resume>(intervention)) {
      held_stop_.reset();
      taint_.reset();
    } else if (intervention_weight(intervention) == Weight::Stop) {
      held_stop_ =
          k < advice.size() && !advice[k].empty() ? advice[k] : intervention_message(intervention);
    }
  }
  // This runs after the Resume loop, so an injection found in the same call as a Resume leaves the
  // session tainted. When several are found, the last description is kept.
  for (const auto& issue : issues) {
    if (std::holds_alternative<core::category::PromptInjection>(issue.category)) {
      taint_ = issue.description;
    }
  }

  auto stops = messages_of(chosen, advice, Weight::Stop);
  // The held stop is repeated only where the event's stop reply is Deny, which kHookEvents gives
  // only to PreToolUse. A stop chosen in this call takes its place.
  if (stops.empty() && held_stop_ && reply_for(input, Weight::Stop) == Reply::Deny) {
    stops.push_back(*held_stop_);
  }
  auto replaces = messages_of(chosen, advice, Weight::Replace);
  // The same tool with the same input is refused again with the stored reason, unless a new
  // replace was chosen. Any other tool call forgets the refusal.
  if (input.event == HookEvent::PreToolUse && refused_call_) {
    if (refused_call_->tool_name == input.tool_name &&
        refused_call_->tool_input == input.tool_input) {
      if (replaces.empty()) replaces.push_back(refused_call_->reason);
    } else {
      refused_call_.reset();
    }
  }
  // PostToolUse answers a replace with Block, which reaches the model now; storing the call here
  // makes the next identical PreToolUse get a Deny.
  if (input.event == HookEvent::PostToolUse && !replaces.empty()) {
    refused_call_ = RefusedCall{input.tool_name, input.tool_input,
                                fmt::format("{}", fmt::join(replaces, "\n"))};
  }
  auto said = messages_of(chosen, advice, Weight::Advice);
  // Queued advice goes before the new advice and the queue is emptied; if nothing is answered
  // below, all of it is queued again.
  said.insert(said.begin(), waiting_.begin(), waiting_.end());
  waiting_.clear();

  const auto escalations = messages_of(chosen, advice, Weight::Escalate);
  // Tried in this order; the first weight with messages and a reply other than Nothing is the
  // answer.
  const std::pair<Weight, const std::vector<std::string>*> strongest_first[] = {
      {Weight::Stop, &stops},
      {Weight::Replace, &replaces},
      {Weight::Escalate, &escalations},
      {Weight::Advice, &said}};
  for (const auto& [weight, messages] : strongest_first) {
    const Reply reply = reply_for(input, weight);
    // The taint check sits in the Escalate slot: after stops and replaces, before escalations and
    // advice. It runs even when no escalation was chosen, and only for calls that call_risk names.
    if (weight == Weight::Escalate && input.event == HookEvent::PreToolUse && taint_) {
      // A tainted session's risky call: after a refusal, before anything milder.
      if (const auto risk = call_risk(input)) {
        const bool refuse = tainted_calls == TaintedCalls::Deny;
        return {refuse ? Reply::Deny : Reply::Ask,
                fmt::format(fmt::runtime(refuse ? kTaintedDeny : kTaintedAsk), *taint_, *risk)};
      }
    }
    if (messages->empty() || reply == Reply::Nothing) continue;
    return {reply, fmt::format("{}", fmt::join(*messages, "\n"))};
  }

  // Nothing said: advice (and a replace no answer here could carry) waits for an answer that can
  // carry it, the newest kept.
  said.insert(said.end(), replaces.begin(), replaces.end());
  for (auto& message : said) {
    if (std::find(waiting_.begin(), waiting_.end(), message) != waiting_.end()) continue;
    waiting_.push_back(std::move(message));
    if (waiting_.size() > kMaxWaitingAdvice) waiting_.pop_front();
  }
  return {};
}

}  // namespace brask::integrations
