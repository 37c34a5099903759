#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Alert rules (when to tell whom) and the record of deliveries made for them.
namespace brask::server::routes::alerts {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_rules(const AppState& state, Context& context);
boost::asio::awaitable<Response> add_rule(const AppState& state, Context& context);
boost::asio::awaitable<Response> remove_rule(const AppState& state, Context& context);
boost::asio::awaitable<Response> deliveries(const AppState& state, Context& context);

}  // namespace brask::server::routes::alerts
