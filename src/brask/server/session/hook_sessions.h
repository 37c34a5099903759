#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "brask/integrations/claude_code_answer.h"
#include "brask/integrations/claude_code_hook.h"
#include "brask/server/approvals/board.h"
#include "brask/server/session/external.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

// Coding-assistant hook calls: one external session per hook session, fed the events each call
// stands for and answered in the hook protocol.
namespace brask::server::session {

// What the session's agent and preset are called, and the agent id its events carry.
inline constexpr std::string_view kClaudeCode = "claude-code";

// Answers one hook call: creates the hook session's external session on first sight (agent type
// and preset "claude-code", root the input's cwd when that is a directory here), feeds it the
// events the input stands for and answers from what the cycles chose and what the session holds
// from earlier calls (kept in its record, and gone with it). An answer that says something joins
// the record's decisions. A session that has ended takes nothing and answers nothing: an
// assistant resumed after its session ended is not held up. One that the server ended for
// idleness starts again (but for a SessionEnd), holding what it held.
// `tainted_calls` says what a risky call gets after injected instructions (claude_code_answer.h);
// a new hook session spends within `budgets` (its session limits and the day's).
//
// With a board that holds calls, a tool call about to run that would be left to a person ("ask")
// or that matches one of the board's patterns (and is not refused anyway) waits on the board: a
// person's approval answers "allow", a denial "deny", each with the person's reason; when the
// time runs out, the server stops or the session is deleted, the answer is "ask" (the assistant
// asks at its terminal). The decision is recorded with who made it.
[[nodiscard]] boost::asio::awaitable<std::expected<integrations::HookAnswer, FeedError>>
answer_claude_code_hook(const SessionStore& store, Runner& runs, integrations::HookInput input,
                        integrations::TaintedCalls tainted_calls = integrations::TaintedCalls::Ask,
                        const harness::BudgetPolicy* budgets = nullptr,
                        approvals::ApprovalBoard* approvals = nullptr);

}  // namespace brask::server::session
