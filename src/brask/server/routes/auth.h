#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// Single sign-on setup: the dashboard runs in local mode, so these report that, acknowledge
// changes and invitations, and keep nothing.
namespace brask::server::routes::auth {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> get_config(const AppState& state, Context& context);
boost::asio::awaitable<Response> update_config(const AppState& state, Context& context);
boost::asio::awaitable<Response> status(const AppState& state, Context& context);
boost::asio::awaitable<Response> list_users(const AppState& state, Context& context);
boost::asio::awaitable<Response> invite_user(const AppState& state, Context& context);
boost::asio::awaitable<Response> remove_user(const AppState& state, Context& context);
boost::asio::awaitable<Response> test_connection(const AppState& state, Context& context);

}  // namespace brask::server::routes::auth
