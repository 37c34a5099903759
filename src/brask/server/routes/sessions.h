#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

namespace brask::server::routes::sessions {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list(const AppState& state, Context& context);
boost::asio::awaitable<Response> create(const AppState& state, Context& context);
boost::asio::awaitable<Response> get(const AppState& state, Context& context);
boost::asio::awaitable<Response> remove(const AppState& state, Context& context);
boost::asio::awaitable<Response> pause(const AppState& state, Context& context);
boost::asio::awaitable<Response> resume(const AppState& state, Context& context);
// Every issue the session's cycles have found so far (the newest kMaxKeptIssues), or the newest
// `limit` of them (query).
boost::asio::awaitable<Response> issues(const AppState& state, Context& context);
// The session's recorded events, the newest `limit` of them (query), oldest first.
boost::asio::awaitable<Response> recorded_events(const AppState& state, Context& context);
// The interventions the session was given and, for a hook session, the decisions its hook calls
// were answered with; the newest `limit` of each (query).
boost::asio::awaitable<Response> interventions(const AppState& state, Context& context);
boost::asio::awaitable<Response> checkpoints(const AppState& state, Context& context);

}  // namespace brask::server::routes::sessions
