#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Liveness and readiness for clients, supervisors and load balancers. None reads the sessions.
namespace brask::server::routes::health {

using http::Context;
using http::Response;

// Counts the request, then answers "ok" with the uptime and the count.
boost::asio::awaitable<Response> get(const AppState& state, Context& context);
// The version with the uptime and the count, without counting.
boost::asio::awaitable<Response> status(const AppState& state, Context& context);
// A fixed "ready" answer: the in-memory store needs nothing to get ready.
boost::asio::awaitable<Response> readiness(const AppState& state, Context& context);

}  // namespace brask::server::routes::health
