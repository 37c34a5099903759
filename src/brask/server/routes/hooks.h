#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Hook calls of coding assistants, answered in their own protocol.
namespace brask::server::routes::hooks {

using http::Context;
using http::Response;

// POST /api/v1/hooks/claude-code: one hook input as the body.
boost::asio::awaitable<Response> claude_code(const AppState& state, Context& context);

}  // namespace brask::server::routes::hooks
