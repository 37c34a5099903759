#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brask/integrations/claude_code_answer.h"
#include "brask/server/approvals/board.h"
#include "brask/server/session/store.h"

// A tool call held for a person, from hold to the decision in its session's record: shared by the
// coding-assistant hook route and the route that other agents (a LangChain tool) wait on.
namespace brask::server::approvals {

struct HeldCall {
  std::string session_id;
  std::string event_name;  // what the decision is recorded under ("PreToolUse", "approval")
  std::string tool_name;
  nlohmann::json tool_input;
  std::string held_for;  // why a person is asked
};

struct Settled {
  // Allow or Deny as the person answered; Ask when nobody did (or could).
  integrations::HookAnswer answer;
  std::string decided_by;  // "dashboard", "timeout", "shutdown", "deleted"; "harness" if not held
  std::string id;          // the approval's id; empty when the call could not be held
};

// Why a call matching `pattern` is held.
std::string held_for_pattern(std::string_view pattern);

// Holds `call` on `board` until it is settled and records the decision in the session's record
// (if the session is still there). A board that cannot take it (full, stopping) answers Ask at
// once, saying why.
[[nodiscard]] boost::asio::awaitable<Settled> hold_call(const session::SessionStore& store,
                                                        ApprovalBoard& board, HeldCall call);

}  // namespace brask::server::approvals
