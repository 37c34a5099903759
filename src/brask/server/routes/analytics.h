#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Figures across the stored sessions. Tokens and cost are not accounted per session yet, so they
// are reported as zero.
namespace brask::server::routes::analytics {

using http::Context;
using http::Response;

// Sessions in total, completed and running, beside the constant token, cost and health figures.
boost::asio::awaitable<Response> overview(const AppState& state, Context& context);
boost::asio::awaitable<Response> tokens(const AppState& state, Context& context);
boost::asio::awaitable<Response> costs(const AppState& state, Context& context);
// The interventions of all session results, summed.
boost::asio::awaitable<Response> interventions(const AppState& state, Context& context);
// Each scored session's overall health and trend; unscored sessions are left out.
boost::asio::awaitable<Response> health(const AppState& state, Context& context);

}  // namespace brask::server::routes::analytics
