#pragma once

// The answer to one hook call: the interventions that the harness chose, told in the hook
// protocol (kHookEvents says which reply each hook event gives to which kind of intervention).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/core/records.h"
#include "brask/integrations/claude_code_hook.h"

namespace brask::integrations {

// How strongly an intervention speaks to a coding assistant, weakest first.
enum class Weight : std::uint8_t {
  None,      // resume: lifts a stop, says nothing itself
  Advice,    // nudge, interject, compact, reroute, rollback, diversify, fork, degrade
  Escalate,  // the human decides
  Replace,   // the agent's approach failed: a call about to run is refused, it is not held
  Stop,      // pause, circuit_break, quarantine, isolate
};

Weight intervention_weight(const core::Intervention& intervention);

// The text handed to the model or the user: the intervention's own message or reason; for the
// kinds that carry none (compact, fork, degrade) a sentence made from their fields.
std::string intervention_message(const core::Intervention& intervention);

// The reply the hook event gives to interventions of this weight (stop_hook_active turns a Block
// into Nothing, so the assistant is not held back from stopping twice in a row).
Reply reply_for(const HookInput& input, Weight weight);

// The answer to one hook call: the reply and the reason it gives. Kept typed up to the edge that
// writes it (render_reply) and in the session's record (decision_name).
struct HookAnswer {
  Reply reply = Reply::Nothing;
  std::string reason;
  bool operator==(const HookAnswer&) const = default;
};

// The hook protocol's JSON for an answer ({} for Nothing).
nlohmann::json render_reply(const HookAnswer& answer, std::string_view event_name);

// The word a reply is recorded by: "deny", "ask", "block", "halt" or "allow"; empty for Nothing.
std::string_view decision_name(Reply reply);

// What a risky tool call gets in a session that read injected instructions: the human is asked
// ("ask", the default), or the call is refused ("deny") until the session is resumed.
enum class TaintedCalls : std::uint8_t { Ask, Deny };
std::optional<TaintedCalls> tainted_calls_from_name(std::string_view name);

// What one hook session remembers between calls, and the answer to each.
//
// A stop (pause, circuit_break, quarantine, isolate) holds: every later tool call is denied with
// its reason until a resume arrives (from the dashboard). A replace chosen on a tool call's end
// cannot swap the agent, so the same call (tool and input) is denied while the agent tries it
// again; any other call lifts that. Advice that a hook event cannot carry (a nudge chosen while a
// tool call starts) waits for the next answer that can.
//
// Injected instructions taint the session: from the issue that names them on, every risky call
// (call_risk) is answered "ask", or "deny" under TaintedCalls::Deny, with a reason that names the
// content; a resume from the dashboard lifts the taint.
//
// Reasons are the advice of each intervention (what was found and what to do, in the system's
// own words), or the intervention's own message where no advice is given.
class HookDecisions {
 public:
  static constexpr std::size_t kMaxWaitingAdvice = 16;

  // The answer to `input`, given the interventions that the cycles it triggered chose, in order,
  // their advice (one per intervention, or none) and the issues those cycles found.
  HookAnswer answer(const HookInput& input, std::span<const core::Intervention> chosen,
                    std::span<const std::string> advice = {},
                    std::span<const core::DetectedIssue> issues = {},
                    TaintedCalls tainted_calls = TaintedCalls::Ask);

  // The reason of the stop in force, if any.
  const std::optional<std::string>& held_stop() const { return held_stop_; }
  // What tainted the session, if anything did.
  const std::optional<std::string>& taint() const { return taint_; }
  std::size_t waiting_advice() const { return waiting_.size(); }

  // Takes back the stop in force and the taint a session had before a restart.
  void restore(std::optional<std::string> held_stop, std::optional<std::string> taint) {
    held_stop_ = std::move(held_stop);
    taint_ = std::move(taint);
  }

 private:
  struct RefusedCall {
    std::string tool_name;
    nlohmann::json tool_input;
    std::string reason;
  };

  std::optional<std::string> held_stop_;
  std::optional<std::string> taint_;
  std::optional<RefusedCall> refused_call_;
  std::deque<std::string> waiting_;
};

}  // namespace brask::integrations
