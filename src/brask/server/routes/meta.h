#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The meta-harness that would tune the harness from the history of completed sessions. It keeps
// no data yet: its lists are empty, improving reports too little data, and edits are acknowledged.
namespace brask::server::routes::meta {

using http::Context;
using http::Response;

// Takes any JSON body; answers that there is not enough data.
boost::asio::awaitable<Response> improve(const AppState& state, Context& context);
boost::asio::awaitable<Response> weaknesses(const AppState& state, Context& context);
boost::asio::awaitable<Response> edits(const AppState& state, Context& context);
// Acknowledge the edit named in the path, known or not.
boost::asio::awaitable<Response> accept_edit(const AppState& state, Context& context);
boost::asio::awaitable<Response> reject_edit(const AppState& state, Context& context);
boost::asio::awaitable<Response> ab_tests(const AppState& state, Context& context);

}  // namespace brask::server::routes::meta
