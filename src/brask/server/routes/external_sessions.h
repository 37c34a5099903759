#pragma once

#include <expected>

#include <nlohmann/json.hpp>

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"
#include "brask/server/session/external.h"

// Sessions whose agent runs elsewhere and reports its own events.
namespace brask::server::routes::external_sessions {

using http::Context;
using http::Response;

// A refused creation or feed, as a client error that says why: 404 for an unknown session, 429
// when the store has no room for a new one.
Response refused(const session::FeedError& error);

// The body's "budget_usd" and "budget_tokens" (both optional), or 400 naming the bad member.
std::expected<harness::BudgetLimits, Response> read_budget(const nlohmann::json& body);

// POST /api/v1/sessions with "source": "external": the creation answer, from the request body.
boost::asio::awaitable<Response> create(const AppState& state, const nlohmann::json& body);
// POST /api/v1/sessions/{id}/events: one event or an array of them.
boost::asio::awaitable<Response> events(const AppState& state, Context& context);
// POST /api/v1/sessions/{id}/complete.
boost::asio::awaitable<Response> complete(const AppState& state, Context& context);

}  // namespace brask::server::routes::external_sessions
