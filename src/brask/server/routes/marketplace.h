#pragma once

#include "brask/server/app_state.h"
#include "brask/server/http/message.h"

// The client side of a plugin marketplace. No registry is connected: searches find nothing,
// nothing is installed, and requests are acknowledged.
namespace brask::server::routes::marketplace {

using http::Context;
using http::Response;

boost::asio::awaitable<Response> search(const AppState& state, Context& context);
boost::asio::awaitable<Response> get_plugin(const AppState& state, Context& context);
boost::asio::awaitable<Response> uninstall(const AppState& state, Context& context);
boost::asio::awaitable<Response> list_installed(const AppState& state, Context& context);
boost::asio::awaitable<Response> install(const AppState& state, Context& context);
boost::asio::awaitable<Response> publish(const AppState& state, Context& context);

}  // namespace brask::server::routes::marketplace
