#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Figures across the stored sessions, from each session's running figures (tokens and cost of
// the usage it reported, interventions given, health score).
namespace brask::server::routes::analytics {

using http::Context;
using http::Response;

// Sessions in total, completed and running; tokens, cost and interventions summed; the mean
// health score (0 to 1; 1 without sessions).
boost::asio::awaitable<Response> overview(const AppState& state, Context& context);
boost::asio::awaitable<Response> tokens(const AppState& state, Context& context);
boost::asio::awaitable<Response> costs(const AppState& state, Context& context);
// The interventions given to all sessions, by kind and in total.
boost::asio::awaitable<Response> interventions(const AppState& state, Context& context);
// Each session's overall health (0 to 100) and trend.
boost::asio::awaitable<Response> health(const AppState& state, Context& context);
// Issues by category, interventions by kind, and per hour the sessions created and the tokens and
// cost reported.
boost::asio::awaitable<Response> activity(const AppState& state, Context& context);

}  // namespace brask::server::routes::analytics
