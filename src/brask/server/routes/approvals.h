#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Tool calls held for a person: what waits, the person's answer, and the hold that agents other
// than coding assistants wait on.
namespace brask::server::routes::approvals {

using http::Context;
using http::Response;

// GET /api/v1/approvals[?session=ID]: the calls waiting, oldest first, and the board's settings.
boost::asio::awaitable<Response> list(const AppState& state, Context& context);

// POST /api/v1/approvals: {"session_id", "tool_name", "arguments", "escalated", "reason"}; holds
// the call when it is escalated or matches an approval pattern and answers once it is settled.
boost::asio::awaitable<Response> hold(const AppState& state, Context& context);

// POST /api/v1/approvals/{id}: {"decision": "approve" | "deny", "reason": "..."}.
boost::asio::awaitable<Response> answer(const AppState& state, Context& context);

}  // namespace brask::server::routes::approvals
