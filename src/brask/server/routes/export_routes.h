#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Where telemetry and alerts could be shipped. Nothing is shipped: the catalogue and the
// alerting setup are constant, tests report no credentials, updates are echoed, not kept.
namespace brask::server::routes::export_routes {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_configs(const AppState& state, Context& context);
boost::asio::awaitable<Response> update_config(const AppState& state, Context& context);
boost::asio::awaitable<Response> test_connection(const AppState& state, Context& context);
boost::asio::awaitable<Response> trigger_export(const AppState& state, Context& context);
boost::asio::awaitable<Response> get_alert_config(const AppState& state, Context& context);
boost::asio::awaitable<Response> update_alert_config(const AppState& state, Context& context);

}  // namespace brask::server::routes::export_routes
