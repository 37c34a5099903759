#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// API keys (issued, listed and revoked; kept in memory for the life of the process) and the
// fixed usage quotas.
namespace brask::server::routes::admin {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> list_keys(const AppState& state, Context& context);
boost::asio::awaitable<Response> create_key(const AppState& state, Context& context);
boost::asio::awaitable<Response> revoke_key(const AppState& state, Context& context);
boost::asio::awaitable<Response> get_quotas(const AppState& state, Context& context);
boost::asio::awaitable<Response> update_quotas(const AppState& state, Context& context);

}  // namespace brask::server::routes::admin
